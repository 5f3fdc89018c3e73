# A management program's own tests against the simulator, through the pytest plugin of the
# hwsclient package:   pytest -p hwsclient.testing test_with_sim.py
# (where the package is installed, its entry point loads the plugin and -p is not needed).
import pytest

import hwsclient


def power_state(client: hwsclient.Client, vport: int) -> str:
    """The program under test: asks a power assembly for its state, "unknown" when the
    hardware server cannot say."""
    try:
        reply = client.pass_through(vport, b"\x01")
    except hwsclient.FailureAnswer:
        return "unknown"
    return reply.data.decode().rpartition("power=")[2]


def test_power_state(hws_sim):
    with hws_sim.client(timeout=2.0) as client:
        assert power_state(client, 0x0101) == "on"


def test_power_state_when_the_server_fails(hws_sim):
    with hws_sim.client(timeout=2.0) as client:
        assert power_state(client, 0x0101) == "on"
        # From now on, while the simulator runs: every pass-through fails.
        hws_sim.add_fault("failure,rc=HS_MSG_TIME_OUT,major=HS_BPA_PASS_THROUGH")
        assert power_state(client, 0x0101) == "unknown"
        hws_sim.clear_faults()
        assert power_state(client, 0x0101) == "on"
    assert hws_sim.counters()["faults"] == 1


def test_a_late_answer_times_out(hws_sim_factory):
    sim = hws_sim_factory(faults=["delay_header,ms=1000"])
    with sim.client(timeout=0.2) as client:
        with pytest.raises(hwsclient.TimedOut) as raised:
            client.bpa_list()
    assert raised.value.code == 1206
    assert str(raised.value) == "no answer header within 200 ms"
