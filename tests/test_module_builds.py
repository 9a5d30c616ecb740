"""The native modules of one build find each other: each refuses a kavlo._core of another build."""

import pytest

# The interpreter's dict for extension state, where _core leaves its stamp and the first module
# to need it the internal-error class (read here through the C API with ctypes; also used by
# tests/hooks/test_internal_error.py).
STATE = """
import ctypes
api = ctypes.pythonapi
api.PyInterpreterState_Get.restype = ctypes.c_void_p
api.PyInterpreterState_GetDict.restype = ctypes.py_object
api.PyInterpreterState_GetDict.argtypes = [ctypes.c_void_p]
state = api.PyInterpreterState_GetDict(api.PyInterpreterState_Get())
"""


@pytest.mark.parametrize("module", ["kavlo._logs", "kavlo._columns", "kavlo._validate", "kavlo._analysis", "kavlo._group_access"])
def test_a_module_of_another_build_refuses_to_import(run_python, module):
    run_python(
        STATE
        + f"""
import importlib
import kavlo._core
stamp = state["kavlo._core.build_stamp"]
assert len(stamp) == 16 and int(stamp, 16) >= 0, stamp
state["kavlo._core.build_stamp"] = "0123456789abcdef"  # as a _core of another build would leave it
try:
    importlib.import_module({module!r})
except ImportError as error:
    text = str(error)
    assert "come from different builds" in text and stamp in text and "0123456789abcdef" in text, text
else:
    raise AssertionError("imported")
state["kavlo._core.build_stamp"] = stamp
importlib.import_module({module!r})
"""
    )


def test_modules_import_in_any_order(run_python):
    run_python(
        """
import kavlo._columns, kavlo._logs, kavlo._core
assert kavlo._logs.Reader and kavlo._columns.Reader
"""
    )
