"""Hypothesis profiles for the property suite (tests/test_properties.py).

The default profile keeps the normal test command short. A longer search:

    .venv/bin/python -m pytest tests/test_properties.py --hypothesis-profile=fuzz

No deadline in either: under the sanitizer build every call is several
times slower, and a slow example is not a wrong one.
"""

from hypothesis import HealthCheck, settings

settings.register_profile(
    "corvex", settings(deadline=None, max_examples=60,
                        suppress_health_check=[HealthCheck.too_slow]))
settings.register_profile(
    "fuzz", settings(deadline=None, max_examples=3000,
                     suppress_health_check=[HealthCheck.too_slow]))
settings.load_profile("corvex")
