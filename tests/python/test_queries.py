# The query names: hwsclient.QUERIES against hwsq's list of the same names (both read the one
# list of codes), and query_named on the Client and in a batch against hws-sim.
import json
import os
import subprocess

import pytest
from conftest import SIM_VERSION, answer_bytes

import hwsclient


def test_the_names_are_hwsqs():
    listed = subprocess.run(
        [os.environ["HWSQ"], "--json", "query", "--list"],
        check=True,
        capture_output=True,
        text=True,
    )
    expected = {
        q["name"]: (q["request"], q["response"], q["failure"])
        for q in json.loads(listed.stdout)["queries"]
    }
    assert hwsclient.QUERIES == expected
    assert list(hwsclient.QUERIES) == list(expected)  # in the list's order


@pytest.mark.parametrize("name", ["version", "VERSION", "query_version", "Query-Version"])
def test_a_query_by_name_sends_its_codes(hws_sim, inventory, name):
    with hws_sim.client(timeout=5) as client:
        assert client.query_named(name) == SIM_VERSION


def test_named_queries_take_data_and_go_in_a_batch(hws_sim, inventory):
    manager = (2).to_bytes(4, "little")
    expected = answer_bytes(inventory["queries"]["VK_BPAS"]["2"])
    requests = [
        hwsclient.Request.query_named("vk-bpas", manager),
        hwsclient.Request.query_named("version"),
    ]
    with hws_sim.client(timeout=5) as client:
        assert client.query_named("vk-bpas", data=bytearray(manager)) == expected
        assert client.pipeline(requests, 2) == [
            expected,
            SIM_VERSION,
        ]


def test_an_unknown_name_is_refused_before_anything_is_sent(hws_sim):
    with hws_sim.client(timeout=5) as client:
        for call in (client.query_named, hwsclient.Request.query_named):
            with pytest.raises(
                ValueError, match=r"^unknown query name 'power'; hwsclient.QUERIES holds the names$"
            ):
                call("power")
        with pytest.raises(TypeError):
            client.query_named("version", data="text")
    assert hws_sim.counters()["requests"] == 0
