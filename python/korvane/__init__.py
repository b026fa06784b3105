"""Stand-in for the Python package that drives the Korvane profiler library.

`korvane.api` offers what the library calls back into; `korvane._bootstrap`
is what `bin/korvane run` executes to start the profiler and run a script.
"""
