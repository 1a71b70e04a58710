# C++ declarations of the bridge between the engine and Python.

cdef extern from *:
    """
    namespace korvane { namespace pybridge { class PyMergedFeedBridge; } }
    """
    # Only declared so far: MergedFeed holds a pointer to it.
    cdef cppclass PyMergedFeedBridge "korvane::pybridge::PyMergedFeedBridge":
        pass
