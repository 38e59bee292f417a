"""Process set-up for the training scripts: call prepare() first thing, before numpy loads (the module
imports nothing else of the library, so importing it loads no numpy)."""

import os
import sys

# With glibc's allocator every training step maps its large tensors afresh and the kernel zeroes them page
# by page (a Full step took 59 s instead of 6.5 s here); jemalloc, told never to return pages, reuses them.
JEMALLOC = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"  # libjemalloc2, installed by training.data.prepare


def prepare():
    """Unsets the machine's OpenBLAS core type (it makes numpy's matrix products two to three times slower
    here; OpenBLAS reads it when numpy loads) and runs the script again with jemalloc preloaded."""
    os.environ.pop("OPENBLAS_CORETYPE", None)
    if os.path.exists(JEMALLOC) and JEMALLOC not in os.environ.get("LD_PRELOAD", ""):
        # sys.orig_argv keeps "-m training.<script>", so the script runs again as the same module.
        os.execve(sys.executable, [sys.executable] + sys.orig_argv[1:],
                  dict(os.environ, LD_PRELOAD=JEMALLOC, MALLOC_CONF="dirty_decay_ms:-1,muzzy_decay_ms:-1"))
