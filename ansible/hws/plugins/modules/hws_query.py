#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright 2026 the hwsclient developers.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: hws_query
short_description: One query of the hardware server
description:
  - Sends one query to the hardware server of the managed host, by its name or by its three
    minor codes, with data, and returns the answer.
  - Changes nothing; runs in check mode as well.
version_added: 1.0.0
author: hwsclient developers (@hwsclient)
extends_documentation_fragment:
  - hwsclient.hws.connection
options:
  name:
    description:
      - The query's name, as C(hwsq query --list) shows it (C(version), C(global-bpas), ...;
        any case, C(_) for C(-)). Mutually exclusive with O(minors).
    type: str
  minors:
    description:
      - The query's request, response and failure minor codes (0 to 255), for a query without
        a name (such as C([47, 48, 49]), the host's machine type and serial number).
    type: list
    elements: int
  data:
    description:
      - The request's payload in hex (C(0a0b), C(0a 0b) or C(0x0a,0x0b)), at most 65535 bytes.
    type: str
    default: ""
seealso:
  - module: hwsclient.hws.hws_info
"""

EXAMPLES = r"""
- name: The hardware server's version
  hwsclient.hws.hws_query:
    name: version
  register: version

- name: The host's machine type and serial number, a query without a name
  hwsclient.hws.hws_query:
    minors: [47, 48, 49]

- name: The newer power assemblies of connection manager 2 (its number as 4 bytes, lowest first)
  hwsclient.hws.hws_query:
    name: vk-bpas
    data: "02 00 00 00"
"""

RETURN = r"""
length:
  description: The answer's length in bytes.
  returned: success
  type: int
  sample: 13
hex:
  description: The answer in hex.
  returned: success
  type: str
  sample: 6877732d73696d20312e302e30
text:
  description: The answer as text, unprintable bytes as C(\xNN) and a backslash doubled.
  returned: success
  type: str
  sample: hws-sim 1.0.0
rc:
  description: The failure's code.
  returned: failure
  type: int
  sample: 1206
rc_name:
  description: The code's name.
  returned: failure
  type: str
  sample: HWS_RC_TIMED_OUT
request:
  description: The request that a rejected answer or a failure answer answered.
  returned: failure, for an answer
  type: dict
  sample: {method: query, port: 0, minor: 29}
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.hwsclient.hws.plugins.module_utils.hws import (
    RequestError,
    argument_spec,
    connect,
    failure,
    hwsclient,
    make_request,
    reply_result,
    require_library,
    send,
)


def main():
    module = AnsibleModule(
        argument_spec=argument_spec(
            name=dict(type="str"),
            minors=dict(type="list", elements="int"),
            data=dict(type="str", default=""),
        ),
        mutually_exclusive=[("name", "minors")],
        required_one_of=[("name", "minors")],
        supports_check_mode=True,
    )
    require_library(module)
    options = dict((key, module.params[key]) for key in ("name", "minors", "data"))
    try:
        make_request("query", options)
        with connect(module.params) as client:
            result = reply_result(send(client, "query", options))
    except RequestError as error:
        module.fail_json(msg=str(error))
    except hwsclient.Error as error:
        module.fail_json(**failure(error))
    module.exit_json(changed=False, **result)


if __name__ == "__main__":
    main()
