#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright 2026 the hwsclient developers.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: hws_info
short_description: The hardware server's lists and queries
description:
  - Asks the hardware server of the managed host for the lists of its power assemblies and
    service processors and for any of its queries, all on one connection in one run.
  - Changes nothing; runs in check mode as well.
version_added: 1.0.0
author: hwsclient developers (@hwsclient)
extends_documentation_fragment:
  - hwsclient.hws.connection
options:
  lists:
    description:
      - The lists wanted. C(bpas) is the global list of power assemblies; C(vk_bpas), the newer
        generation's power assemblies, and C(fsps), the service processors, are asked of each
        of O(connection_managers).
    type: list
    elements: str
    choices: [bpas, vk_bpas, fsps]
    default: [bpas]
  connection_managers:
    description:
      - The connection managers whose C(vk_bpas) and C(fsps) lists are asked for.
    type: list
    elements: int
    default: []
  queries:
    description:
      - Queries by the names that C(hwsq query --list) shows, such as C(version) or
        C(global-ips) (any case, C(_) for C(-)), each sent without data.
    type: list
    elements: str
    default: [version]
seealso:
  - module: hwsclient.hws.hws_query
  - module: hwsclient.hws.hws_batch
"""

EXAMPLES = r"""
- name: The power assemblies and service processors of frames 1 and 2
  hwsclient.hws.hws_info:
    lists: [bpas, vk_bpas, fsps]
    connection_managers: [1, 2]
    queries: [version, global-ips]
  register: inventory

- name: Show the global list as text
  ansible.builtin.debug:
    msg: "{{ inventory.hws.bpas.text }}"
"""

RETURN = r"""
hws:
  description:
    - What each list and query answered, each as C(length), C(hex) and C(text) (the bytes as
      text, unprintable bytes written as C(\xNN) and a backslash doubled, as C(hwsq --text)
      shows them). C(vk_bpas) and C(fsps) are keyed by connection manager, C(queries) by the
      names given. On a failure, what had been answered until then.
  returned: always
  type: dict
  sample:
    bpas: {length: 43, hex: "6672616d653d31...", text: "frame=1 side=A vport=0x0101 ip=192.0.2.11\n"}
    vk_bpas: {"1": {length: 0, hex: "", text: ""}}
    queries: {version: {length: 13, hex: "6877732d73696d20312e302e30", text: "hws-sim 1.0.0"}}
rc:
  description: The failure's code, 1200 to 1206 for the library's or the hardware server's return code.
  returned: failure
  type: int
  sample: 1201
rc_name:
  description: The code's name.
  returned: failure
  type: str
  sample: HWS_RC_NO_CONNECTION
field:
  description: The header field that a rejected answer got wrong, with C(received) and C(expected).
  returned: failure, for a rejected answer
  type: str
  sample: correlator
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


def requests_of(params):
    """Where each answer goes in the result, with its request: (section, key, kind, options)."""
    wanted = []
    for kind in params["lists"]:
        if kind == "bpas":
            wanted.append((None, "bpas", kind, {}))
        elif not params["connection_managers"]:
            raise RequestError("lists %s needs connection_managers" % kind)
        for manager in params["connection_managers"] if kind != "bpas" else ():
            wanted.append((kind, str(manager), kind, dict(connection_manager=manager)))
    for name in params["queries"]:
        wanted.append(("queries", name, "query", dict(name=name)))
    return wanted


def main():
    module = AnsibleModule(
        argument_spec=argument_spec(
            lists=dict(type="list", elements="str", choices=["bpas", "vk_bpas", "fsps"], default=["bpas"]),
            connection_managers=dict(type="list", elements="int", default=[]),
            queries=dict(type="list", elements="str", default=["version"]),
        ),
        supports_check_mode=True,
    )
    require_library(module)
    hws = {}
    try:
        wanted = requests_of(module.params)
        for section, key, kind, options in wanted:
            make_request(kind, options)  # every request checked before any is sent
        with connect(module.params) as client:
            for section, key, kind, options in wanted:
                into = hws if section is None else hws.setdefault(section, {})
                into[key] = reply_result(send(client, kind, options))
    except RequestError as error:
        module.fail_json(msg=str(error), hws=hws)
    except hwsclient.Error as error:
        module.fail_json(hws=hws, **failure(error))
    module.exit_json(changed=False, hws=hws)


if __name__ == "__main__":
    main()
