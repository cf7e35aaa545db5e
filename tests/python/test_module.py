import vessik


def test_version():
    assert vessik.__version__ == "3.0.0"
