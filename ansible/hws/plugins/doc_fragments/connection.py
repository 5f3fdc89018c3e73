# -*- coding: utf-8 -*-
# Copyright 2026 the hwsclient developers.

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # The options of the connection to the hardware server that every module of the collection
    # takes, and what it needs on the managed host.
    DOCUMENTATION = r"""
options:
  host:
    description:
      - The address of the hardware server, on the managed host itself. It listens on that
        host's loopback only, so the module runs there (no C(delegate_to=localhost)).
    type: str
    default: 127.0.0.1
  port:
    description:
      - The hardware server's TCP port.
    type: int
    default: 8877
  timeout:
    description:
      - Seconds that each call may take, counted from its start, whatever the hardware server
        does; a call that takes longer fails with C(HWS_RC_TIMED_OUT).
      - The library's own default is 120 s; a playbook should not wait that long for one host.
    type: float
    default: 10
  connect_timeout:
    description:
      - Seconds that making the connection may take.
    type: float
    default: 5
requirements:
  - The Python package C(hwsclient) on the managed host, from the Debian package
    C(python3-hwsclient), which is built for Debian's C(/usr/bin/python3).
notes:
  - >-
    A failure is C(failed) with C(msg) as C(CODE NAME: message), C(rc) and C(rc_name), and,
    where the error carries them, C(field), C(received), C(expected) and C(request). With no
    hardware server listening (C(1201 HWS_RC_NO_CONNECTION)) that host fails; the others go on.
"""
