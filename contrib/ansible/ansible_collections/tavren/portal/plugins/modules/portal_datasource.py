#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: tavren developers
# Apache License 2.0 (see LICENSE or https://www.apache.org/licenses/LICENSE-2.0)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: portal_datasource
short_description: Manage one ODBC data source of a portal server installation
version_added: "1.0.0"
description:
  - Adds, changes or removes one ODBC data source of a portal server
    installation with C(tavren configureportalserver). The data sources are
    the C(DSUSERn) entries named in C(ZEL_ODBC_DSN_LIST) of the installation's
    environment file C(config/vx.ini); their definitions are stored
    encrypted with the installation's key.
  - A new data source takes the next free entry that C(ZEL_ODBC_DSN_LIST)
    names; the module never edits that list. When every listed entry is in
    use the task fails with the tool's message (017E).
  - The module reports exactly what the tool did. C(changed) comes from the
    tool's JSON outcome, so a password or property given equal to the stored
    one is no change.
options:
  name:
    description:
      - The data source name (the C(DSN) property of the entry).
    type: str
    required: true
  properties:
    description:
      - Connection properties to set, a value for each key (for example
        C(UID), C(DATABASE), C(SERVER), C(PORT), C(DRIVER)).
      - A null or empty value deletes the property. Properties not named
        here are left as they are.
      - A value holding C(;), C(=), C({) or C(}) is passed in ODBC's braced
        form C({...}).
      - Give the password with I(password), never here (C(PWD) and
        C(PASSWORD) in any letter case are refused); C(DSN) is I(name).
    type: dict
    default: {}
  password:
    description:
      - The password (property C(PWD)). It reaches the tool on its standard
        input (C(--password-stdin)), never on its command line, and is never
        logged, shown in the diff or returned.
      - An empty string deletes the stored password, whether it is stored as
        C(PWD) or as C(PASSWORD) in any letter case.
      - A password cannot hold a line break.
    type: str
  state:
    description:
      - C(present) adds the data source or brings its properties to the
        given values; without I(properties) and I(password) it only checks
        that the data source exists.
      - C(absent) removes it; a data source that is not there is no change.
    type: str
    choices: [present, absent]
    default: present
notes:
  - The tool is run with C(-f), so it never asks for confirmation.
  - A failure's C(msg) is the tool's cause line followed by its outcome,
    for example C(051E ...; 099E ...); C(messages) holds every line of the
    run.
requirements:
  - tavren with configureportalserver supporting C(--json), C(--dry-run) and
    C(--password-stdin)
attributes:
  check_mode:
    support: full
    description:
      - Runs the tool with C(--dry-run). The change is worked out in full
        (the same outcome and status as the real run) and nothing is
        written or created, not even a key file.
  diff_mode:
    support: full
    description:
      - Shows the definition before and after, one property a line, as the
        tool gives its pairs, every password as C(*).
extends_documentation_fragment:
  - tavren.portal.installation
author:
  - tavren developers (@tavren)
"""

EXAMPLES = r"""
- name: The sales data source of every portal server
  tavren.portal.portal_datasource:
    name: sales
    home: /opt/portal
    properties:
      UID: portal_app
      DATABASE: sales
      SERVER: db1.example.com
      OLDOPTION: null          # deleted
    password: "{{ vault_sales_password }}"

- name: No more inventory data source
  tavren.portal.portal_datasource:
    name: inventory
    home: /opt/portal
    state: absent

- name: The reporting data source logs in without a stored password
  tavren.portal.portal_datasource:
    name: reporting
    home: /opt/portal
    password: ""

- name: Installation with its keys elsewhere and the tool outside PATH
  tavren.portal.portal_datasource:
    name: sales
    home: /srv/portal2
    keystore: /srv/portal2-keys
    tavren: /opt/tavren/bin/tavren
    properties:
      PORT: 5432
"""

RETURN = r"""
action:
  description: What the tool did (in check mode, would do).
  returned: always
  type: str
  sample: update
entry:
  description: The entry key of the data source.
  returned: when the data source was found or added
  type: str
  sample: DSUSER2
file:
  description: The environment file.
  returned: when it was located
  type: str
  sample: /opt/portal/config/vx.ini
number:
  description: The catalogue number of the tool's outcome message.
  returned: when the tool gave one
  type: str
  sample: 010I
message:
  description: The tool's outcome message, number first.
  returned: when the tool gave one
  type: str
  sample: "010I The data source sales in /opt/portal/config/vx.ini was updated with the properties: UID=bob"
messages:
  description: Every catalogue line of the run in order, as the tool gives them (the cause lines of a failure among them).
  returned: always
  type: list
  elements: dict
  contains:
    number:
      description: The line's catalogue number.
      type: str
      sample: 051E
    text:
      description: The line.
      type: str
      sample: "051E The environment file /opt/portal/config/vx.ini has no ZEL_ODBC_DSN_LIST line, ..."
status:
  description: The tool's exit status.
  returned: always
  type: int
  sample: 0
before:
  description: The definition before the change, every password C(*).
  returned: when there was one
  type: str
  sample: DSN=sales;UID=amy;PWD=*
after:
  description: The definition after the change, every password C(*).
  returned: when there is one
  type: str
  sample: DSN=sales;UID=bob;PWD=*
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tavren.portal.plugins.module_utils.tavren import (
    failure_message,
    installation_home,
    module_options,
    run_tool,
)

# The tool's exit status when the named data source is not defined.
NOT_DEFINED_STATUS = 4
# The keywords a driver takes as the password (in any letter case): given
# only through the password option.
PASSWORD_KEYS = ("PWD", "PASSWORD")


def odbc_value(value):
    """The value as one word of the tool's -p list: ODBC's braced form when
    it holds a character that would split or end it."""
    if any(c in value for c in ";={}") or value != value.strip():
        return "{" + value.replace("}", "}}") + "}"
    return value


def property_words(module):
    words = []
    for key, value in (module.params["properties"] or {}).items():
        key = str(key)
        if key.strip().upper() in PASSWORD_KEYS:
            # Refused, and its value kept out of what the failure returns.
            if value is not None and str(value):
                module.no_log_values.add(str(value))
            module.fail_json(msg="properties: %s is a password; give it with the password option, which is never logged"
                             % key.strip())
        if not key or key != key.strip() or any(c in key for c in "=;{} \t") or key.startswith("-"):
            module.fail_json(msg="properties: %r is not a property name (letters, digits, '_'; no '=', ';' or blanks)" % key)
        if key.upper() == "DSN":
            module.fail_json(msg="properties: DSN is the data source name; give it as name")
        if value is None:
            text = ""
        elif isinstance(value, bool):
            text = "1" if value else "0"
        else:
            text = str(value)
        words.append(key + "=" + (odbc_value(text) if text else ""))
    return words


def diff_text(pairs, definition):
    """One KEY=VALUE line a pair, as the tool split the definition (every
    password masked). A tool that gives no pairs: its masked definition on
    one line."""
    if isinstance(pairs, list):
        return "".join("%s=%s\n" % (p.get("key"), p.get("value")) for p in pairs if isinstance(p, dict))
    if definition is None:
        return ""
    return definition + "\n"


def main():
    module = AnsibleModule(
        argument_spec=module_options(
            name=dict(type="str", required=True),
            properties=dict(type="dict", default={}),
            password=dict(type="str", no_log=True),
            state=dict(type="str", choices=["present", "absent"], default="present"),
        ),
        supports_check_mode=True,
    )
    name = module.params["name"]
    password = module.params["password"]
    if not name or name.startswith("-") or any(c in name for c in ";{}"):
        module.fail_json(msg="name: %r is not a data source name (no leading '-', no ';', '{' or '}')" % name)
    home = installation_home(module)

    stdin = None
    absent = module.params["state"] == "absent"
    if absent:
        if module.params["properties"] or password is not None:
            module.fail_json(msg="state=absent takes no properties or password")
        args = ["-r", "-f"]
    else:
        words = property_words(module)
        if password == "":
            # An empty value deletes the key; both spellings, so that no
            # stored password is left behind.
            words += [key + "=" for key in PASSWORD_KEYS]
        elif password is not None:
            if "\n" in password or "\r" in password:
                module.fail_json(msg="password: holds a line break, which the tool's standard input cannot pass; "
                                     "give the password on one line")
            # On the tool's standard input, never a word of its command line:
            # the tool braces it as it stores it.
            stdin = password
        if words:
            args = ["-p"] + words + ["-f"]
        elif stdin is not None:
            args = ["-f"]
        else:
            # Nothing to set: only check that the data source is there.
            args = ["-v"]
        if stdin is not None:
            args.append("--password-stdin")
    args = ["configureportalserver", "-d", home, "-s", name] + args + ["--json"]
    if module.check_mode:
        args.append("--dry-run")

    outcome = run_tool(module, args, data=stdin)
    status = outcome["status"]
    result = dict(
        changed=bool(outcome.get("changed")) and status == 0,
        action=outcome.get("action"),
        entry=outcome.get("entry"),
        file=outcome.get("file"),
        number=outcome.get("number"),
        message=outcome.get("message"),
        messages=outcome["messages"],
        status=status,
        before=outcome.get("before"),
        after=outcome.get("after"),
    )
    if absent and status == NOT_DEFINED_STATUS:
        # Already absent is what was asked for.
        result["changed"] = False
        module.exit_json(**result)
    if status != 0:
        del result["changed"]
        module.fail_json(msg=failure_message(outcome, status), **result)
    if module._diff and result["changed"]:
        before = diff_text(outcome.get("before_pairs"), result["before"])
        after = diff_text(outcome.get("after_pairs"), result["after"])
        if before == after:
            # Only a masked value (the password) changes: say so, or the
            # diff would show nothing.
            after += "# the password changes (not shown)\n"
        header = "%s %s" % (result["file"] or home, result["entry"] or name)
        result["diff"] = dict(before_header=header, after_header=header, before=before, after=after)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
