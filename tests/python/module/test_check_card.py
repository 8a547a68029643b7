import pytest

import tyvo_suite


@pytest.mark.parametrize("fake", [None, "fake.txt"], ids=["card mode", "simulation switched on"])
def test_without_a_card_check_card_raises_card_not_found(fake, monkeypatch):
    # Simulation replaces the card in acquisitions only; the check always asks the driver.
    if fake is None:
        monkeypatch.delenv("TYVO_FAKE", raising=False)
    else:
        monkeypatch.setenv("TYVO_FAKE", fake)
    for _ in range(2):  # nothing is left open by a failed check
        with pytest.raises(RuntimeError) as raised:
            tyvo_suite.check_card()
        assert str(raised.value) == "CardNotFound"

