# The shared parts of the modules: hex in, escaped text out, the requests' options, and the
# facts of real errors from hws-sim as a failed result carries them.
import pytest

from ansible_collections.hwsclient.hws.plugins.module_utils import hws


@pytest.mark.parametrize(
    "written, expected",
    [
        ("0a0b", b"\x0a\x0b"),
        ("0a 0b", b"\x0a\x0b"),
        ("0x0a,0x0b", b"\x0a\x0b"),
        ("0xA, 0xff:01", b"\x0a\xff\x01"),
        ("", b""),
        ("00" * hws.MAX_DATA, b"\x00" * hws.MAX_DATA),
    ],
)
def test_hex_in_the_forms_hwsq_reads(written, expected):
    assert hws.parse_hex(written, "data") == expected


@pytest.mark.parametrize(
    "written, problem",
    [
        ("zz", "data: 'zz' is not hex bytes (write them as 0a0b, 0a 0b or 0x0a,0x0b)"),
        ("0a0", "data: '0a0' has an odd number of hex digits"),
        ("0x100", "data: '0x100' is more than one byte"),
        ("00" * (hws.MAX_DATA + 1), "data: 65536 bytes, more than a request holds (65535)"),
        ("0" * (5 * hws.MAX_DATA + 1), "data: 327676 characters, more than 65535 bytes can be written in"),
    ],
)
def test_hex_that_is_not_is_refused_with_one_line(written, problem):
    with pytest.raises(hws.RequestError) as refused:
        hws.parse_hex(written, "data")
    assert str(refused.value) == problem


def test_text_escapes_what_is_not_printable():
    assert hws.escaped(b"a\\b\x00\n\t\x7f\xff") == "a\\\\b\\x00\n\t\\x7f\\xff"
    assert hws.answer(b"ok\x01") == dict(length=3, hex="6f6b01", text="ok\\x01")


@pytest.mark.parametrize(
    "kind, options, problem",
    [
        ("bpas", dict(vport=1), "vport does not apply to a request of kind bpas"),
        ("fsps", {}, "a request of kind fsps needs connection_manager"),
        ("query", dict(name="version", minors=[29, 30, 31]), "a query needs either name or minors, not both"),
        ("query", dict(data="00"), "a query needs either name or minors, not neither"),
        ("query", dict(minors=[29, 30]), "minors must be three numbers (request, response, failure), not 2"),
        ("query", dict(name="power"), "unknown query name 'power'; hwsclient.QUERIES holds the names"),
        ("query", dict(minors=[29, 30, 256]), "failure must be in range(0, 256), not 256"),
        ("passthru", dict(command="01"), "a request of kind passthru needs vport"),
        ("passthru", dict(vport=-1, command="01"), "port must be in range(0, 4294967296), not -1"),
    ],
)
def test_options_that_make_no_request(kind, options, problem):
    with pytest.raises(hws.RequestError) as refused:
        hws.make_request(kind, options)
    assert str(refused.value) == problem


@pytest.mark.parametrize(
    "rule, field, received, expected",
    [
        ("wrong,field=vport", "port", 1, 0),
        ("wrong,field=correlator,value=00", "correlator", None, None),
    ],
)
def test_a_rejected_answer_carries_its_facts(hws_sim_factory, rule, field, received, expected):
    sim = hws_sim_factory(faults=[rule])
    with sim.client(timeout=5) as client:
        with pytest.raises(hws.hwsclient.BadResponse) as rejected:
            client.bpa_list()
    facts = hws.failure(rejected.value)
    assert facts["msg"].startswith("1202 HWS_RC_BAD_RESPONSE: answer rejected: ")
    assert (facts["rc"], facts["rc_name"], facts["field"]) == (1202, "HWS_RC_BAD_RESPONSE", field)
    assert facts["request"] == dict(method="bpaList", port=0, minor=26)
    if received is None:  # the correlator's 15 compared bytes, as hex
        assert len(facts["received"]) == len(facts["expected"]) == 30
        assert facts["received"] != facts["expected"]
    else:
        assert (facts["received"], facts["expected"]) == (received, expected)
