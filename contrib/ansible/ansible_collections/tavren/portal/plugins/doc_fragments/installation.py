# -*- coding: utf-8 -*-
# Copyright: tavren developers
# Apache License 2.0 (see LICENSE or https://www.apache.org/licenses/LICENSE-2.0)

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # The options every module of the collection takes to find the
    # installation, its key files and the tool (declared by
    # module_utils/tavren.py's module_options).
    DOCUMENTATION = r"""
options:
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
"""
