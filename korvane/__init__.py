"""Merged live market data from several broker accounts."""


def _refuse_the_source_folder():
    # Python searches the current folder first, so a script started from the
    # repository's root finds the source folder korvane/, which holds no built
    # module, instead of the installed package. Say so, instead of letting the
    # import fail with a bare "No module named 'korvane.feed_merge'". An
    # installed package has no .pyx beside it; an editable install finds its
    # modules through its own import hook.
    import importlib.util
    import os

    here = os.path.dirname(os.path.abspath(__file__))
    if not os.path.exists(os.path.join(here, "feed_merge.pyx")):
        return
    if importlib.util.find_spec(__name__ + ".feed_merge") is not None:
        return
    raise ImportError(
        f"korvane was imported from its source folder {here}, which holds no built "
        "extension module. Python searches the current folder first: run your script "
        "from another folder so that the installed package is found (install it with "
        "'pip install <path of the repository>').",
        name=__name__, path=here)


_refuse_the_source_folder()
del _refuse_the_source_folder
