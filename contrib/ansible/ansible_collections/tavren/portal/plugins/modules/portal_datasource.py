#!/usr/bin/python
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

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
      - Give the password with I(password), not here; C(DSN) is I(name).
    type: dict
    default: {}
  password:
    description:
      - The password (property C(PWD)). Never logged, never shown in the
        diff or in the result.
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
  home:
    description:
      - The installation folder, which holds C(config/vx.ini) (an absolute
        path).
    type: path
    required: true
  keystore:
    description:
      - The folder of the key files (C(TAVREN_KEYSTORE)). By default the
        installation's own C(keyfiles) folder.
    type: path
  tavren:
    description:
      - The tavren tool to run, a path or a name looked up in C(PATH).
    type: path
    default: tavren
notes:
  - Check mode runs the tool with C(--dry-run). The change is worked out in
    full (the same outcome and status as the real run) and nothing is
    written or created, not even a key file.
  - Diff mode shows the definition before and after, one property a line,
    every password as C(*).
  - The tool is run with C(-f), so it never asks for confirmation.
requirements:
  - tavren with configureportalserver supporting C(--json) and C(--dry-run)
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
author:
  - tavren developers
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
  choices: [add, update, remove, nothing, view]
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

import json
import os

from ansible.module_utils.basic import AnsibleModule

# Exit status and message of a removal or view of a data source that is not
# defined.
NOT_DEFINED_STATUS = 4
NOT_DEFINED_NUMBERS = ("008E", "035E")


def odbc_value(value):
    """The value as one word of the tool's -p list: ODBC's braced form when
    it holds a character that would split or end it."""
    if any(c in value for c in ";={}") or value != value.strip():
        return "{" + value.replace("}", "}}") + "}"
    return value


def split_definition(definition):
    """The KEY=VALUE parts of a definition, braced values kept whole."""
    parts, current, braced = [], "", False
    i = 0
    while i < len(definition):
        c = definition[i]
        if braced:
            current += c
            if c == "}":
                if definition[i + 1:i + 2] == "}":
                    current += "}"
                    i += 1
                else:
                    braced = False
        elif c == ";":
            if current:
                parts.append(current)
            current = ""
        else:
            if c == "{" and current.endswith("="):
                braced = True
            current += c
        i += 1
    if current:
        parts.append(current)
    return parts


def diff_text(definition):
    if definition is None:
        return ""
    return "".join(part + "\n" for part in split_definition(definition))


def property_words(module):
    words = []
    for key, value in (module.params["properties"] or {}).items():
        key = str(key)
        if not key or key != key.strip() or any(c in key for c in "=;{} \t") or key.startswith("-"):
            module.fail_json(msg="properties: %r is not a property name (letters, digits, '_'; no '=', ';' or blanks)" % key)
        if key.upper() == "DSN":
            module.fail_json(msg="properties: DSN is the data source name; give it as name")
        if key.upper() == "PWD":
            module.fail_json(msg="properties: give the password with the password option, which is never logged")
        if value is None:
            text = ""
        elif isinstance(value, bool):
            text = "1" if value else "0"
        else:
            text = str(value)
        words.append(key + "=" + (odbc_value(text) if text else ""))
    password = module.params["password"]
    if password is not None and password != "":
        word = odbc_value(password)
        # The braced form doubles each "}", so it no longer holds the
        # password as given: masked in whatever Ansible logs as well.
        module.no_log_values.add(word)
        words.append("PWD=" + word)
    return words


def run_tool(module, words):
    tool = module.params["tavren"]
    if "/" not in tool:
        tool = module.get_bin_path(tool, required=True)
    elif not os.access(tool, os.X_OK):
        module.fail_json(msg="tavren: %s is not an executable file; give the tool's path with the tavren option" % tool)
    command = [tool, "configureportalserver", "-d", module.params["home"], "-s", module.params["name"]]
    command += words + ["--json"]
    if module.check_mode:
        command.append("--dry-run")
    environ = {}
    if module.params["keystore"]:
        environ["TAVREN_KEYSTORE"] = module.params["keystore"]
    rc, out, err = module.run_command(command, environ_update=environ, data="")
    try:
        outcome = json.loads(out)
    except ValueError:
        module.fail_json(msg="tavren gave no JSON outcome (exit status %d): %s" % (rc, (err or out).strip()),
                         rc=rc, stderr=err)
    if not isinstance(outcome, dict):
        module.fail_json(msg="tavren gave no JSON object (exit status %d)" % rc, rc=rc, stderr=err)
    outcome["status"] = rc
    return outcome, err


def main():
    module = AnsibleModule(
        argument_spec=dict(
            name=dict(type="str", required=True),
            properties=dict(type="dict", default={}),
            password=dict(type="str", no_log=True),
            state=dict(type="str", choices=["present", "absent"], default="present"),
            home=dict(type="path", required=True),
            keystore=dict(type="path"),
            tavren=dict(type="path", default="tavren"),
        ),
        supports_check_mode=True,
    )
    name = module.params["name"]
    home = module.params["home"]
    if not name or name.startswith("-") or any(c in name for c in ";{}"):
        module.fail_json(msg="name: %r is not a data source name (no leading '-', no ';', '{' or '}')" % name)
    if not os.path.isabs(home):
        module.fail_json(msg="home: %r is not an absolute path; give the installation folder's full path" % home)

    absent = module.params["state"] == "absent"
    if absent:
        if module.params["properties"] or module.params["password"]:
            module.fail_json(msg="state=absent takes no properties or password")
        words = ["-r", "-f"]
    else:
        words = property_words(module)
        # Nothing to set: only check that the data source is there.
        words = ["-p"] + words + ["-f"] if words else ["-v"]

    outcome, err = run_tool(module, words)
    status = outcome["status"]
    number = outcome.get("number")
    result = dict(
        changed=bool(outcome.get("changed")) and status == 0,
        action=outcome.get("action"),
        entry=outcome.get("entry"),
        file=outcome.get("file"),
        number=number,
        message=outcome.get("message"),
        status=status,
        before=outcome.get("before"),
        after=outcome.get("after"),
    )
    if absent and status == NOT_DEFINED_STATUS and number in NOT_DEFINED_NUMBERS:
        # Already absent is what was asked for.
        result["changed"] = False
        module.exit_json(**result)
    if status != 0:
        msg = outcome.get("message") or ("tavren failed with exit status %d" % status)
        module.fail_json(msg=msg, stderr=err, **{k: v for k, v in result.items() if k != "changed"})
    if module._diff and result["changed"]:
        before, after = diff_text(result["before"]), diff_text(result["after"])
        if before == after:
            # Only a masked value (the password) changes: say so, or the
            # diff would show nothing.
            after += "# the password changes (not shown)\n"
        header = "%s %s" % (result["file"] or home, result["entry"] or name)
        result["diff"] = dict(before_header=header, after_header=header, before=before, after=after)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
