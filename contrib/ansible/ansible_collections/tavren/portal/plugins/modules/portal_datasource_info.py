#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: tavren developers
# Apache License 2.0 (see LICENSE or https://www.apache.org/licenses/LICENSE-2.0)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: portal_datasource_info
short_description: List the ODBC data sources of a portal server installation, and test their connections
version_added: "1.0.0"
description:
  - Returns the data sources of a portal server installation as
    C(tavren listportaldatasources --json) gives them, that is every entry
    that C(ZEL_ODBC_DSN_LIST) names (defined, free or damaged) and every
    entry it does not, each definition with its passwords masked.
  - With I(test=true) also connects to each defined data source the way the
    portal server would, with C(tavren testportaldatasource --all --json),
    and returns each one's result (connected, login refused, unreachable or
    could not connect; the database and its version; the time taken).
  - Reads only; it never changes the installation.
  - The ODBC driver manager's configuration on the host (C(odbc.ini),
    C(odbcinst.ini), C(ODBCINI), C(ODBCSYSINI)) decides which driver serves
    a data source; set those variables with the task's C(environment).
options:
  test:
    description:
      - Also test the connection of every defined data source.
      - A data source that does not connect is a result, not a failure of
        the task.
    type: bool
    default: false
  timeout:
    description:
      - The login timeout of each connection test, in seconds (1 to 3600).
        By default the tool's own (10).
    type: int
notes:
  - A failure's C(msg) is the tool's cause line followed by its outcome;
    C(messages) holds every line of the runs.
requirements:
  - tavren with listportaldatasources and testportaldatasource supporting
    C(--json)
attributes:
  check_mode:
    support: full
    description:
      - The module only reads, so it runs the same in check mode and never
        reports a change.
  diff_mode:
    support: none
    description:
      - Nothing changes, so there is nothing to show.
extends_documentation_fragment:
  - tavren.portal.installation
author:
  - tavren developers (@tavren)
"""

EXAMPLES = r"""
- name: The data sources of a portal server
  tavren.portal.portal_datasource_info:
    home: /opt/portal
  register: portal

- name: The data sources and whether each one logs in
  tavren.portal.portal_datasource_info:
    home: /opt/portal
    test: true
    timeout: 5
  environment:
    ODBCINI: /opt/portal/odbc.ini
  register: portal

- name: The data sources that did not connect
  ansible.builtin.debug:
    msg: "{{ portal.tests.results | rejectattr('connected') | map(attribute='datasource') | list }}"
"""

RETURN = r"""
listing:
  description:
    - The installation's data sources as C(listportaldatasources --json)
      gives them; among its fields C(file), C(list) (the entries
      C(ZEL_ODBC_DSN_LIST) names), C(entries) and C(unlisted).
    - Each entry has C(entry), C(line), C(listed), C(state) (C(defined),
      C(free) or C(damaged)) and, when defined, C(datasource) and
      C(definition) with every password C(*).
  returned: always
  type: dict
  sample:
    command: listportaldatasources
    file: /opt/portal/config/vx.ini
    status: 0
    list: DSUSER1 DSUSER2
    entries:
      - entry: DSUSER1
        line: 3
        listed: true
        state: defined
        datasource: sales
        definition: DSN=sales;UID=portal_app;PWD=*
      - entry: DSUSER2
        line: null
        listed: true
        state: free
    unlisted: []
tests:
  description:
    - Each defined data source's connection test as
      C(testportaldatasource --all --json) gives it; its C(results) hold
      for each data source C(entry), C(datasource), C(outcome)
      (C(connected), C(login refused), C(unreachable) or
      C(could not connect)), C(connected), C(milliseconds), and C(dbms) and
      C(version) when connected or C(diagnostics) when not.
  returned: when I(test=true)
  type: dict
  sample:
    command: testportaldatasource
    status: 9
    results:
      - entry: DSUSER1
        datasource: sales
        outcome: connected
        connected: true
        milliseconds: 12
        dbms: PostgreSQL
        version: "15.18"
messages:
  description: Every catalogue line of the runs in order, the listing's first, as the tool gives them.
  returned: always
  type: list
  elements: dict
  contains:
    number:
      description: The line's catalogue number.
      type: str
      sample: 100I
    text:
      description: The line.
      type: str
      sample: "100I ZEL_ODBC_DSN_LIST of /opt/portal/config/vx.ini names 2 entries: 1 defined, 1 free, 0 damaged."
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tavren.portal.plugins.module_utils.tavren import (
    failure_message,
    installation_home,
    module_options,
    run_tool,
)

# Exit statuses of testportaldatasource --all that are results, not
# failures: every source connected, the file defines none, some did not
# connect.
TEST_RESULT_STATUSES = (0, 4, 9)


def main():
    module = AnsibleModule(
        argument_spec=module_options(
            test=dict(type="bool", default=False),
            timeout=dict(type="int"),
        ),
        supports_check_mode=True,
    )
    home = installation_home(module)
    timeout = module.params["timeout"]
    if timeout is not None and not 1 <= timeout <= 3600:
        module.fail_json(msg="timeout: %d is not between 1 and 3600 seconds" % timeout)

    listing = run_tool(module, ["listportaldatasources", "-d", home, "--json"])
    result = dict(changed=False, listing=listing, messages=list(listing["messages"]))
    if listing["status"] != 0:
        module.fail_json(msg=failure_message(listing, listing["status"]), **result)

    if module.params["test"]:
        args = ["testportaldatasource", "-d", home, "--all", "--json"]
        if timeout is not None:
            args += ["--timeout", str(timeout)]
        tests = run_tool(module, args)
        result["tests"] = tests
        result["messages"] += tests["messages"]
        if tests["status"] not in TEST_RESULT_STATUSES:
            module.fail_json(msg=failure_message(tests, tests["status"]), **result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
