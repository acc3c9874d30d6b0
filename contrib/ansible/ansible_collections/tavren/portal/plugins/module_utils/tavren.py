# -*- coding: utf-8 -*-
# Copyright: tavren developers
# Apache License 2.0 (see LICENSE or https://www.apache.org/licenses/LICENSE-2.0)
"""Running the tavren tool from a module: the tool's path, its one JSON
object, the catalogue lines of the run, and a failure's message with its
cause first. Both modules of the collection run the tool through here."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re


def module_options(**own):
    """The options a module declares to AnsibleModule: those every module
    takes to find the installation, its key files and the tool (documented
    once, in doc_fragments/installation.py), then the module's own."""
    options = dict(
        home=dict(type="path", required=True),
        keystore=dict(type="path"),
        tavren=dict(type="path", default="tavren"),
    )
    options.update(own)
    return options


def installation_home(module):
    """The installation folder the task names, which must be an absolute
    path (the tool is run from wherever Ansible runs it)."""
    home = module.params["home"]
    if not home or not home.startswith("/"):
        module.fail_json(msg="home: %r is not an absolute path; give the installation folder's full path" % home)
    return home


# A catalogue line: three digits and a severity letter, then the text.
CATALOGUE_LINE = re.compile(r"^([0-9]{3}[A-Z]) ")


def tool_command(module):
    """The tool to run: a name looked up in PATH, or a path that must be an
    executable file."""
    tool = module.params["tavren"]
    if "/" not in tool:
        return module.get_bin_path(tool, required=True)
    if not os.path.isfile(tool) or not os.access(tool, os.X_OK):
        module.fail_json(msg="tavren: %s is not an executable file; give the tool's path with the tavren option" % tool)
    return tool


def _messages(outcome, err):
    """The run's catalogue lines in order, each {number, text}: the tool's
    own `messages` array when it gives one; from a tool that does not, the
    catalogue lines of its standard error followed by its outcome."""
    given = outcome.get("messages")
    if isinstance(given, list):
        messages = []
        for item in given:
            if isinstance(item, dict) and item.get("text") is not None:
                messages.append(dict(number=item.get("number"), text=item["text"]))
        return messages
    messages = []
    for line in (err or "").splitlines():
        m = CATALOGUE_LINE.match(line)
        if m:
            messages.append(dict(number=m.group(1), text=line))
    if outcome.get("message"):
        messages.append(dict(number=outcome.get("number"), text=outcome["message"]))
    return messages


def _numbered(message):
    text = message["text"]
    number = message.get("number")
    if number and not text.startswith(number):
        return "%s %s" % (number, text)
    return text


def failure_message(outcome, status):
    """The message of a failed run: each error or warning line that came
    before the outcome (its cause), then the outcome, joined by "; "."""
    outcome_text = outcome.get("message")
    if not outcome_text and outcome["messages"]:
        # A tool without a top-level outcome: its last error line, or else
        # its last line, stands for the outcome.
        errors = [m for m in outcome["messages"] if (m.get("number") or "")[-1:] == "E"]
        outcome_text = _numbered((errors or outcome["messages"])[-1])
    lines = []
    for message in outcome["messages"]:
        text = _numbered(message)
        if outcome_text and text == outcome_text:
            continue
        if (message.get("number") or "")[-1:] in ("E", "W") and text not in lines:
            lines.append(text)
    lines.append(outcome_text or ("tavren failed with exit status %d" % status))
    return "; ".join(lines)


def run_tool(module, args, data=None):
    """Runs the tool with args (the command first) and returns its JSON
    object, with `status` set to the exit status and `messages` to the run's
    catalogue lines. data, when given, is the tool's standard input (a line
    end is added). Fails the task when the tool prints no JSON object."""
    environ = {}
    if module.params.get("keystore"):
        environ["TAVREN_KEYSTORE"] = module.params["keystore"]
    rc, out, err = module.run_command([tool_command(module)] + args, environ_update=environ, data=data)
    try:
        outcome = json.loads(out)
    except ValueError:
        outcome = None
    if not isinstance(outcome, dict):
        module.fail_json(msg="tavren gave no JSON outcome (exit status %d): %s" % (rc, (err or out).strip()),
                         status=rc, stderr=err)
    outcome["status"] = rc
    outcome["messages"] = _messages(outcome, err)
    return outcome
