"""Clean-up that an interruption cannot cut short."""


def to_the_end(step):
    """Runs `step` again after each interruption (an exception that is not an
    Exception: KeyboardInterrupt, SystemExit, a program's own) until it ends,
    then raises the first interruption, if there was one."""
    interruption = None
    while True:
        try:
            step()
            break
        except Exception:
            raise
        except BaseException as error:
            interruption = interruption or error
    if interruption is not None:
        raise interruption
