#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Licence lines: every tracked file that can hold a comment starts with
# "SPDX-License-Identifier: MIT" (.ci/spdx; .ci/spdx --fix adds them).
. "$(dirname "$0")/../lib.sh"
bash .ci/spdx
echo "15-spdx: every file that can hold one has its SPDX line"
