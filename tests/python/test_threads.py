# The GIL is released while a call waits: Clients in separate threads wait at once; threads
# that share one Client take turns on it and each gets its own answer.
import threading
import time

import pytest
from conftest import answer_bytes

import hwsclient


def run_all(targets):
    threads = [threading.Thread(target=target) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
        assert not thread.is_alive()


@pytest.mark.parametrize(
    "bpa_list",
    [lambda c: c.bpa_list(), lambda c: c.pipeline([hwsclient.Request.bpa_list()], 1)[0]],
    ids=["call", "pipeline"],
)
def test_two_clients_in_two_threads_wait_at_once(hws_sim, inventory, bpa_list):
    hws_sim.add_fault("delay_header,ms=300")
    clients = [hws_sim.client(timeout=10) for _ in range(2)]
    results = []
    ready = threading.Barrier(len(clients))

    def call(client):
        ready.wait()
        results.append(bpa_list(client))

    started = time.monotonic()
    run_all([lambda c=c: call(c) for c in clients])
    spent = time.monotonic() - started
    assert results == [answer_bytes(inventory["queries"]["GLOBAL_BPAS"])] * 2
    # One after the other would take 600 ms.
    assert 0.295 <= spent < 0.55
    for client in clients:
        client.close()


def test_threads_sharing_a_client_take_turns(hws_sim, inventory):
    expected = {m: answer_bytes(inventory["queries"]["FSPS"][str(m)]) for m in (1, 2)}
    wrong = []
    with hws_sim.client(timeout=10) as client:

        def calls(manager):
            for _ in range(50):
                got = client.fsp_list(manager)
                if got != expected[manager]:
                    wrong.append((manager, got))

        run_all([lambda m=m: calls(m) for m in (1, 2, 1, 2)])
    assert wrong == []
    assert hws_sim.counters()["requests"] == 200
    assert hws_sim.counters()["connections"] == 1


def test_a_thread_closing_a_client_waits_for_the_call_in_progress(hws_sim):
    hws_sim.add_fault("delay_header,ms=300")
    client = hws_sim.client(timeout=10)
    results = []
    call = threading.Thread(target=lambda: results.append(client.bpa_list()))
    call.start()
    # Once the request has reached the server, the call holds the Client's turn.
    deadline = time.monotonic() + 10
    while hws_sim.counters()["requests"] == 0 and time.monotonic() < deadline:
        time.sleep(0.005)
    client.close()
    call.join(10)
    assert len(results) == 1 and results[0].startswith(b"frame=1")
