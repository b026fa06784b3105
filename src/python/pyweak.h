#pragma once
// Include instead of <Python.h>. References to interpreter *data* are bound
// when the library loads; a non-Python program that inherits the preload
// would then fail to start. Declaring them weak keeps such programs working
// and changes nothing inside the interpreter. Add every data symbol used.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#pragma weak _Py_NoneStruct
#pragma weak _Py_TrueStruct
#pragma weak _Py_FalseStruct
#pragma weak _Py_NotImplementedStruct
#pragma weak PyExc_BaseException
#pragma weak PyExc_Exception
#pragma weak PyExc_TypeError
#pragma weak PyExc_ValueError
#pragma weak PyExc_RuntimeError
#pragma weak PyExc_ImportError
#pragma weak PyExc_OSError
#pragma weak PyExc_SystemError
#pragma weak PyExc_KeyError
#pragma weak PyExc_KeyboardInterrupt
#pragma weak PyType_Type
#pragma weak PyLong_Type
#pragma weak PyUnicode_Type
#pragma weak PyBytes_Type
#pragma weak PyDict_Type
#pragma weak PyCode_Type
#pragma weak PyFrame_Type
#pragma weak PyBool_Type
#pragma weak PyModule_Type
#pragma weak PyFloat_Type
#pragma weak PyTuple_Type
#pragma weak PyList_Type
#pragma weak PyMethod_Type
#pragma weak PyFunction_Type
#pragma weak PyTraceBack_Type
#pragma weak _PyRuntime
// Its address is taken (to restore the default evaluator), which binds at load.
#pragma weak _PyEval_EvalFrameDefault
