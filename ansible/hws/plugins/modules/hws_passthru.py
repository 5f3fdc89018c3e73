#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright 2026 the hwsclient developers.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: hws_passthru
short_description: Pass a command through to a power assembly
description:
  - Passes a command through the hardware server of the managed host to the power assembly
    behind a virtual port, and returns the assembly's status and data.
  - A command may change the device. In check mode one with O(changes=true) is not sent (the
    result says C(changed=true), C(sent=false)); one with O(changes=false), a read, is sent.
version_added: 1.0.0
author: hwsclient developers (@hwsclient)
extends_documentation_fragment:
  - hwsclient.hws.connection
options:
  vport:
    description:
      - The power assembly's virtual port (O(port) is the hardware server's TCP port).
    type: int
    required: true
  command:
    description:
      - The command in hex (C(01), C(0a 0b) or C(0x0a,0x0b)).
    type: str
    required: true
  cage:
    description:
      - The cage, in the older form of the command.
    type: int
    default: 0
  newer:
    description:
      - Sends the newer generation's form of the command.
    type: bool
    default: false
  dca:
    description:
      - In the newer form, the answer comes as the newer assembly's response (true) or as the
        service processor's (false).
    type: bool
    default: false
  data_expected:
    description:
      - In the older form, whether the command answers with data.
    type: bool
    default: true
  changes:
    description:
      - Whether the command may change the device. Such a command is C(changed) when sent and
        not sent in check mode; set it to false for a command that only reads.
    type: bool
    default: true
  expect_status:
    description:
      - The assembly's statuses that count as success; any other fails the task, with the status.
    type: list
    elements: int
    default: [0]
seealso:
  - module: hwsclient.hws.hws_batch
"""

EXAMPLES = r"""
- name: Ask frame 1's side A for its power state (a read, also sent in check mode)
  hwsclient.hws.hws_passthru:
    vport: 0x0101
    command: "01"
    changes: false
  register: power

- name: A command that changes the device, whose status 6 counts as done
  hwsclient.hws.hws_passthru:
    vport: 0x0101
    command: "02"
    expect_status: [0, 6]

- name: The newer form, to a newer power assembly
  hwsclient.hws.hws_passthru:
    vport: 0x0201
    command: "01"
    newer: true
    dca: true
    changes: false
"""

RETURN = r"""
sent:
  description:
    - Whether the command was sent (not in check mode when O(changes=true)); on a failure,
      whether it may have reached the hardware server (it had been connected to).
  returned: always
  type: bool
  sample: true
status:
  description: The assembly's status byte, 0 to 255.
  returned: when sent
  type: int
  sample: 0
length:
  description: The length of the data after the status, in bytes.
  returned: when sent
  type: int
  sample: 23
hex:
  description: The data in hex.
  returned: when sent
  type: str
  sample: 6672616d653d3120736964653d4120706f7765723d6f6e
text:
  description: The data as text, unprintable bytes as C(\xNN) and a backslash doubled.
  returned: when sent
  type: str
  sample: frame=1 side=A power=on
rc:
  description: The failure's code, for a call that failed.
  returned: failure
  type: int
  sample: 1003
rc_name:
  description: The code's name.
  returned: failure
  type: str
  sample: HS_BAD_VPORT
request:
  description: The request that a rejected answer or a failure answer answered.
  returned: failure, for an answer
  type: dict
  sample: {method: passThrough, port: 257, minor: 84}
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.hwsclient.hws.plugins.module_utils.hws import (
    KINDS,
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
            vport=dict(type="int", required=True),
            command=dict(type="str", required=True),
            cage=dict(type="int", default=0),
            newer=dict(type="bool", default=False),
            dca=dict(type="bool", default=False),
            data_expected=dict(type="bool", default=True),
            changes=dict(type="bool", default=True),
            expect_status=dict(type="list", elements="int", default=[0]),
        ),
        supports_check_mode=True,
    )
    require_library(module)
    params = module.params
    options = dict((key, params[key]) for key in KINDS["passthru"] if key != "changes")
    changes = params["changes"]
    sending = False
    try:
        make_request("passthru", options)
        if module.check_mode and changes:
            module.exit_json(changed=True, sent=False)
        with connect(params) as client:
            sending = True
            result = reply_result(send(client, "passthru", options))
    except RequestError as error:
        module.fail_json(msg=str(error), sent=False)
    except hwsclient.Error as error:
        # Once connected, a command that failed may still have reached the assembly.
        module.fail_json(sent=sending, **failure(error))
    if result["status"] not in params["expect_status"]:
        module.fail_json(
            msg="status %d of virtual port 0x%x is not in expect_status %s"
            % (result["status"], params["vport"], params["expect_status"]),
            changed=changes,
            sent=True,
            **result
        )
    module.exit_json(changed=changes, sent=True, **result)


if __name__ == "__main__":
    main()
