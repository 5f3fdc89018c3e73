# -*- coding: utf-8 -*-
# Copyright 2026 the hwsclient developers.
"""What the modules of hwsclient.hws share: the options of the connection, the import of the
hwsclient package, the requests by kind, the answers as results and the errors as failures."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import re
import traceback

from ansible.module_utils.basic import missing_required_lib

try:
    import hwsclient
except ImportError:
    hwsclient = None
    IMPORT_ERROR = traceback.format_exc()
else:
    IMPORT_ERROR = None

# The Debian package that brings hwsclient; it is built for Debian's interpreter.
PACKAGE = "python3-hwsclient"
INTERPRETER = "/usr/bin/python3"

# The most bytes a request's payload holds.
MAX_DATA = 65535

# The options of the doc fragment hwsclient.hws.connection.
CONNECTION_SPEC = dict(
    host=dict(type="str", default="127.0.0.1"),
    port=dict(type="int", default=8877),
    timeout=dict(type="float", default=10.0),
    connect_timeout=dict(type="float", default=5.0),
)


def argument_spec(**options):
    """The connection's options with a module's own; an own option of the same name wins."""
    arguments = dict(CONNECTION_SPEC)
    arguments.update(options)
    return arguments


class RequestError(Exception):
    """An option that no request can be made of: one line that names it."""


def require_library(module):
    """Fails the module, naming the package and the interpreter, when hwsclient is missing."""
    if hwsclient is None:
        module.fail_json(
            msg=missing_required_lib(
                "hwsclient",
                reason="to talk to the hardware server; install the Debian package %s, built for %s"
                % (PACKAGE, INTERPRETER),
            ),
            exception=IMPORT_ERROR,
        )


def seconds(value, name):
    """A positive number of seconds, or RequestError."""
    if not value > 0:
        raise RequestError("%s must be a positive number of seconds, not %s" % (name, value))
    return value


def connect(params, timeout=None):
    """A Client for the module's connection options; raises hwsclient.Error."""
    return hwsclient.Client(
        params["host"],
        params["port"],
        timeout=seconds(params["timeout"] if timeout is None else timeout, "timeout"),
        connect_timeout=seconds(params["connect_timeout"], "connect_timeout"),
    )


def failure(error):
    """The facts of a failed call, as a failed result carries them."""
    facts = dict(msg="%d %s: %s" % (error.code, error.name, error.message), rc=error.code, rc_name=error.name)
    if error.field is not None:
        facts.update(field=error.field, received=_fact(error.received), expected=_fact(error.expected))
    if error.request is not None:
        facts["request"] = dict(method=error.request.method, port=error.request.port, minor=error.request.minor)
    return facts


def _fact(value):
    return value.hex() if isinstance(value, bytes) else value


def escaped(data):
    """The bytes as text: printable ASCII, newlines and tabs as they are, a backslash doubled,
    any other byte as \\xNN."""
    out = []
    for byte in bytearray(data):
        if byte == 0x5C:
            out.append("\\\\")
        elif 0x20 <= byte < 0x7F or byte in (0x0A, 0x09):
            out.append(chr(byte))
        else:
            out.append("\\x%02x" % byte)
    return "".join(out)


def answer(data):
    """An answer's bytes as a result carries them."""
    return dict(length=len(data), hex=data.hex(), text=escaped(data))


def reply_result(reply):
    """A call's reply (bytes, or a pass-through's status and data) as a result."""
    if isinstance(reply, bytes):
        return answer(reply)
    result = answer(reply.data)
    result["status"] = reply.status
    return result


_HEX_TOKEN = re.compile(r"(?:0[xX])?[0-9a-fA-F]+")


def parse_hex(value, name):
    """Bytes written in hex, as hwsq reads them: "0a0b", "0a 0b", "0x0a,0x0b"; or
    RequestError naming the option."""
    value = value or ""
    if len(value) > 5 * MAX_DATA:
        raise RequestError("%s: %d characters, more than %d bytes can be written in" % (name, len(value), MAX_DATA))
    data = bytearray()
    for token in re.split(r"[\s,:]+", value.strip()):
        if not token:
            continue
        if not _HEX_TOKEN.fullmatch(token):
            raise RequestError("%s: %r is not hex bytes (write them as 0a0b, 0a 0b or 0x0a,0x0b)" % (name, token))
        digits = token[2:] if token[:2] in ("0x", "0X") else token
        if token != digits:
            if len(digits) > 2:
                raise RequestError("%s: %r is more than one byte" % (name, token))
            digits = digits.zfill(2)
        elif len(digits) % 2:
            raise RequestError("%s: %r has an odd number of hex digits" % (name, token))
        data.extend(bytes.fromhex(digits))
    if len(data) > MAX_DATA:
        raise RequestError("%s: %d bytes, more than a request holds (%d)" % (name, len(data), MAX_DATA))
    return bytes(data)


# The kinds of request, and the options that each takes besides its kind.
KINDS = dict(
    bpas=(),
    vk_bpas=("connection_manager",),
    fsps=("connection_manager",),
    query=("name", "minors", "data"),
    passthru=("vport", "command", "cage", "newer", "dca", "data_expected", "changes"),
)


def call_of(kind, options):
    """The Client's method for one request, with its arguments: (method, args, kwargs). The
    Request factories have the same names and arguments, so that one description serves a
    single call and a batch alike. Raises RequestError for options that make no request."""
    given = dict((key, value) for key, value in options.items() if value is not None)
    stray = sorted(set(given) - set(KINDS[kind]))
    if stray:
        raise RequestError("%s does not apply to a request of kind %s" % (", ".join(stray), kind))
    if kind == "bpas":
        return "bpa_list", (), {}
    if kind in ("vk_bpas", "fsps"):
        if "connection_manager" not in given:
            raise RequestError("a request of kind %s needs connection_manager" % kind)
        return ("vk_bpa_list" if kind == "vk_bpas" else "fsp_list"), (given["connection_manager"],), {}
    if kind == "query":
        data = parse_hex(given.get("data"), "data")
        if ("name" in given) == ("minors" in given):
            raise RequestError("a query needs either name or minors, not %s" % ("both" if "name" in given else "neither"))
        if "name" in given:
            return "query_named", (given["name"], data), {}
        if len(given["minors"]) != 3:
            raise RequestError("minors must be three numbers (request, response, failure), not %d" % len(given["minors"]))
        return "query", tuple(given["minors"]) + (data,), {}
    for needed in ("vport", "command"):
        if needed not in given:
            raise RequestError("a request of kind passthru needs %s" % needed)
    kwargs = dict((key, given[key]) for key in ("cage", "newer", "dca", "data_expected") if key in given)
    return "pass_through", (given["vport"], parse_hex(given["command"], "command")), kwargs


def make_request(kind, options):
    """The hwsclient.Request of one request's options, checked as its single call checks
    them; raises RequestError."""
    method, args, kwargs = call_of(kind, options)
    try:
        return getattr(hwsclient.Request, method)(*args, **kwargs)
    except (ValueError, TypeError) as error:
        raise RequestError(str(error))


def send(client, kind, options):
    """Sends one request on the Client: its reply; raises hwsclient.Error or RequestError."""
    method, args, kwargs = call_of(kind, options)
    try:
        return getattr(client, method)(*args, **kwargs)
    except (ValueError, TypeError) as error:
        raise RequestError(str(error))
