#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright 2026 the hwsclient developers.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: hws_wait
short_description: Wait until the hardware server answers
description:
  - Waits until the hardware server of the managed host answers a query (its version), for
    instance after it was restarted. A failure answer counts as an answer.
  - Changes nothing; runs in check mode as well.
version_added: 1.0.0
author: hwsclient developers (@hwsclient)
extends_documentation_fragment:
  - hwsclient.hws.connection
options:
  timeout:
    description:
      - Seconds to wait in all. Each attempt's connection and query end within what is left
        of it (and the query within 10 s).
    type: float
    default: 300
  delay:
    description:
      - Seconds to wait before the first attempt.
    type: float
    default: 0
  sleep:
    description:
      - Seconds between attempts.
    type: float
    default: 1
seealso:
  - module: ansible.builtin.wait_for
"""

EXAMPLES = r"""
- name: Restart the hardware server
  ansible.builtin.service:
    name: hws
    state: restarted

- name: Wait until it answers again, at most two minutes
  hwsclient.hws.hws_wait:
    timeout: 120
    sleep: 2
"""

RETURN = r"""
elapsed:
  description: Seconds from the start of the wait (its O(delay) included) to the answer, or to the end.
  returned: always
  type: float
  sample: 3.52
attempts:
  description: How many times the hardware server was asked.
  returned: always
  type: int
  sample: 4
rc:
  description: The last attempt's failure code, when no answer came in time.
  returned: failure
  type: int
  sample: 1201
rc_name:
  description: The code's name.
  returned: failure
  type: str
  sample: HWS_RC_NO_CONNECTION
"""

import time

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.hwsclient.hws.plugins.module_utils.hws import (
    RequestError,
    argument_spec,
    failure,
    hwsclient,
    require_library,
    seconds,
)

# The longest that one attempt's query waits for its answer.
ATTEMPT_SECONDS = 10.0


def main():
    module = AnsibleModule(
        argument_spec=argument_spec(
            timeout=dict(type="float", default=300.0),
            delay=dict(type="float", default=0.0),
            sleep=dict(type="float", default=1.0),
        ),
        supports_check_mode=True,
    )
    require_library(module)
    params = module.params
    try:
        seconds(params["timeout"], "timeout")
        seconds(params["connect_timeout"], "connect_timeout")
        if params["delay"] < 0 or params["sleep"] < 0:
            raise RequestError("delay and sleep must not be negative")
    except RequestError as error:
        module.fail_json(msg=str(error), elapsed=0.0, attempts=0)
    start = time.monotonic()
    deadline = start + params["timeout"]
    time.sleep(min(params["delay"], params["timeout"]))
    attempts = 0
    while True:
        left = deadline - time.monotonic()
        attempts += 1
        try:
            client = hwsclient.Client(
                params["host"],
                params["port"],
                timeout=max(min(left, ATTEMPT_SECONDS), 0.001),
                connect_timeout=max(min(left, params["connect_timeout"]), 0.001),
            )
            with client:
                client.query_named("version")
            error = None
        except hwsclient.FailureAnswer:
            error = None
        except hwsclient.Error as failed:
            error = failed
        elapsed = round(time.monotonic() - start, 3)
        if error is None:
            module.exit_json(changed=False, elapsed=elapsed, attempts=attempts)
        left = deadline - time.monotonic()
        if left <= 0:
            facts = failure(error)
            facts["msg"] += " (no answer within %g s, %d attempts)" % (params["timeout"], attempts)
            module.fail_json(elapsed=elapsed, attempts=attempts, **facts)
        time.sleep(min(params["sleep"], left))


if __name__ == "__main__":
    main()
