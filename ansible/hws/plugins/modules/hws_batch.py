#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright 2026 the hwsclient developers.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: hws_batch
short_description: Many requests to the hardware server on one connection
description:
  - Sends a list of requests (lists, queries and pass-through commands) to the hardware server
    of the managed host on one connection, as a batch, and returns each one's answer or error
    in their order. One request's failure does not lose the others'.
  - In check mode the pass-through commands with O(requests[].changes=true) are skipped; the
    rest is sent.
version_added: 1.0.0
author: hwsclient developers (@hwsclient)
extends_documentation_fragment:
  - hwsclient.hws.connection
options:
  requests:
    description:
      - The requests, each the options of its kind as M(hwsclient.hws.hws_info),
        M(hwsclient.hws.hws_query) and M(hwsclient.hws.hws_passthru) take them. An option that
        its kind does not take is refused.
    type: list
    elements: dict
    required: true
    suboptions:
      kind:
        description: The request's kind.
        type: str
        required: true
        choices: [bpas, vk_bpas, fsps, query, passthru]
      connection_manager:
        description: For C(vk_bpas) and C(fsps), the connection manager.
        type: int
      name:
        description: For C(query), the query's name.
        type: str
      minors:
        description: For C(query), the three minor codes of a query.
        type: list
        elements: int
      data:
        description: For C(query), the payload in hex.
        type: str
      vport:
        description: For C(passthru), the power assembly's virtual port.
        type: int
      command:
        description: For C(passthru), the command in hex.
        type: str
      cage:
        description: For C(passthru), the cage (default 0).
        type: int
      newer:
        description: For C(passthru), the newer form (default false).
        type: bool
      dca:
        description: For C(passthru) in the newer form, the answer as the newer assembly's (default false).
        type: bool
      data_expected:
        description: For C(passthru) in the older form, whether data comes back (default true).
        type: bool
      changes:
        description: For C(passthru), whether the command may change the device (default true).
        type: bool
  depth:
    description:
      - How many requests may be written ahead of their answers. More than 1 only for a hardware
        server known to take pipelined requests; 1 sends exactly what the single modules send.
    type: int
    default: 1
  fail_on_error:
    description:
      - Fails the task when any request failed; the results are returned either way.
    type: bool
    default: true
seealso:
  - module: hwsclient.hws.hws_info
  - module: hwsclient.hws.hws_passthru
"""

EXAMPLES = r"""
- name: The lists of frame 1 and the power state of both its sides, on one connection
  hwsclient.hws.hws_batch:
    requests:
      - kind: bpas
      - kind: fsps
        connection_manager: 1
      - kind: query
        name: version
      - kind: passthru
        vport: 0x0101
        command: "01"
        changes: false
      - kind: passthru
        vport: 0x0201
        command: "01"
        newer: true
        dca: true
        changes: false
  register: frame1

- name: Send a command to both sides of frame 1, the second even when the first fails
  hwsclient.hws.hws_batch:
    requests:
      - {kind: passthru, vport: 0x0101, command: "02"}
      - {kind: passthru, vport: 0x0102, command: "02"}
    fail_on_error: false
  register: sent

- name: Report the sides that failed
  ansible.builtin.debug:
    msg: "{{ sent.results | selectattr('failed', 'defined') | map(attribute='msg') }}"
"""

RETURN = r"""
results:
  description:
    - One for each request, in their order, with its C(kind). A success has C(length),
      C(hex) and C(text) of the answer (a pass-through also C(status)); a failure has
      C(failed=true), C(msg), C(rc), C(rc_name) and the error's facts as the single modules
      return them. A pass-through has C(sent); one skipped in check mode has
      C(check_mode_skipped=true).
  returned: always
  type: list
  elements: dict
  sample:
    - {kind: bpas, length: 172, hex: "6672...", text: "frame=1 side=A ..."}
    - {kind: passthru, sent: true, status: 0, length: 23, hex: "6672...", text: "frame=1 side=A power=on"}
    - {kind: query, failed: true, msg: "1206 HWS_RC_TIMED_OUT: no answer header within 10000 ms", rc: 1206, rc_name: HWS_RC_TIMED_OUT}
failures:
  description: How many requests failed.
  returned: always
  type: int
  sample: 0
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
)


def main():
    request_options = dict(
        kind=dict(type="str", required=True, choices=sorted(KINDS)),
        connection_manager=dict(type="int"),
        name=dict(type="str"),
        minors=dict(type="list", elements="int"),
        data=dict(type="str"),
        vport=dict(type="int"),
        command=dict(type="str"),
        cage=dict(type="int"),
        newer=dict(type="bool"),
        dca=dict(type="bool"),
        data_expected=dict(type="bool"),
        changes=dict(type="bool"),
    )
    module = AnsibleModule(
        argument_spec=argument_spec(
            requests=dict(type="list", elements="dict", required=True, options=request_options),
            depth=dict(type="int", default=1),
            fail_on_error=dict(type="bool", default=True),
        ),
        supports_check_mode=True,
    )
    require_library(module)
    params = module.params
    if params["depth"] < 1:
        module.fail_json(msg="depth must be at least 1, not %d" % params["depth"])
    results = []
    batch = []  # (result, Request) of those to send
    changed = False
    for number, request in enumerate(params["requests"]):
        options = dict(request)
        kind = options.pop("kind")
        changes = options.pop("changes", None) is not False
        try:
            made = make_request(kind, options)
        except RequestError as error:
            module.fail_json(msg="requests[%d]: %s" % (number, error))
        result = dict(kind=kind)
        if kind == "passthru":
            changed = changed or changes
            result["sent"] = False
            if module.check_mode and changes:
                result["check_mode_skipped"] = True
                results.append(result)
                continue
        results.append(result)
        batch.append((result, made))
    if batch:
        try:
            with connect(params) as client:
                replies = client.pipeline([made for result, made in batch], params["depth"])
        except RequestError as error:
            module.fail_json(msg=str(error), results=results)
        except hwsclient.Error as error:
            module.fail_json(results=results, failures=len(batch), **failure(error))
        for (result, made), reply in zip(batch, replies):
            if result["kind"] == "passthru":
                result["sent"] = True
            if isinstance(reply, hwsclient.Error):
                result.update(failed=True, **failure(reply))
            elif isinstance(reply, BaseException):
                result.update(failed=True, msg="%s: %s" % (type(reply).__name__, reply))
            else:
                result.update(reply_result(reply))
    failures = sum(1 for result in results if result.get("failed"))
    if failures and params["fail_on_error"]:
        module.fail_json(
            msg="%d of %d requests failed; the first: %s"
            % (failures, len(results), next(r["msg"] for r in results if r.get("failed"))),
            changed=changed,
            results=results,
            failures=failures,
        )
    # failed is given: Ansible would otherwise take a failed result in the list for the task's.
    module.exit_json(changed=changed, failed=False, results=results, failures=failures)


if __name__ == "__main__":
    main()
