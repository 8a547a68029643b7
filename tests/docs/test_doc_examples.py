"""The example runner's reading of Markdown: which blocks run, which are skipped and why, what a console runs."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import doc_examples  # noqa: E402

PAGE = """\
Text.

```python
print("a")
```

<!-- no-run: needs a card -->

```console
$ tyvo inspect x.bin
output that is not run
$ tyvo convert x.bin \\
    --to csv
```

```text
$ not a command
```

1. In a list:

    ```bash
    echo indented
    ```
"""


def test_blocks_are_classified_in_order(tmp_path):
    page = tmp_path / "page.md"
    page.write_text(PAGE, encoding="utf-8")
    blocks = doc_examples.parse(page)
    assert [(b.line, b.language, b.skip_reason, b.runs) for b in blocks] == [
        (3, "python", None, True),
        (9, "console", "needs a card", False),
        (16, "text", None, False),
        (22, "bash", None, True),
    ]
    assert blocks[3].code == "echo indented\n"
    assert doc_examples.console_commands(blocks[1].code) == "tyvo inspect x.bin\ntyvo convert x.bin \\\n    --to csv\n"


@pytest.mark.parametrize("text, problem", [
    ("```\nprint(1)\n```\n", "without a language"),
    ("```python\nprint(1)\n", "never closed"),
])
def test_unreadable_pages_are_refused(tmp_path, text, problem):
    page = tmp_path / "page.md"
    page.write_text(text, encoding="utf-8")
    with pytest.raises(doc_examples.ExampleSyntaxError, match=problem):
        doc_examples.parse(page)


def fence(language, *lines):
    return f"```{language}\n" + "".join(f"{line}\n" for line in lines) + "```\n\n"


CD_TRAP = fence("console", "$ echo data > input.txt", "$ mkdir -p sub && cd sub") + fence("console", "$ cat input.txt")
GLOB_TRAP = fence("console", '$ touch "$HOME/made_$(date +%s%N).json"', "$ cp ~/made_*.json latest.json")


@pytest.mark.skipif(sys.platform == "win32", reason="the examples run in bash, on Linux")
@pytest.mark.parametrize("page, failure", [
    pytest.param(CD_TRAP, (1, "docs/page.md:6", "sub"), id="cd-trap"),
    pytest.param(CD_TRAP.replace("$ mkdir -p sub && cd sub", "$ (mkdir -p sub && cd sub && touch here)"), None,
                 id="cd-in-a-subshell"),
    pytest.param(CD_TRAP + fence("python", "open('input.txt')"), (1, "docs/page.md:6", "sub"), id="cd-trap-python"),
    pytest.param(GLOB_TRAP, (2, "docs/page.md:1", "."), id="glob-matching-the-first-run's-file-too"),
    pytest.param(GLOB_TRAP.replace("~/made_*.json", '"$(ls -t ~/made_*.json | head -n 1)"'), None,
                 id="newest-file"),
    pytest.param(fence("console", "$ x=1", "$ mkdir -p sub && cd sub", "$ export Y=2") + fence("console", "$ echo $x")
                 + fence("python", "import os, pathlib", "assert pathlib.Path.cwd().name == 'sub' and os.environ['Y'] == '2'")
                 + fence("console", "$ cd .."), None, id="state-carries-over"),
    pytest.param(fence("console", "$ cat", "$ touch read-nothing") + fence("console", "$ test -e read-nothing"), None,
                 id="stdin-is-not-the-terminal's-commands"),
    pytest.param(fence("console", "$ false", "$ touch never"), (1, "docs/page.md:1", "."), id="failing-command"),
])
def test_a_page_runs_as_pasted_into_one_terminal_twice(tmp_path, page, failure):
    """Each page runs in one terminal per run, twice in the same folders; the first failure stops it."""
    (tmp_path / "docs").mkdir()
    path = tmp_path / "docs" / "page.md"
    path.write_text(page, encoding="utf-8")
    ran = [(run, block, outcome) for block, run, outcome in doc_examples.run_page(path, tmp_path)]
    failed = [(run, f"docs/page.md:{block.line}", outcome.directory) for run, block, outcome in ran
              if outcome is not None and not outcome.ok]
    assert failed == ([failure] if failure else [])
    if failure is None:
        assert len(ran) == 2 * len([block for block in doc_examples.parse(path) if block.runs])
        assert all(outcome is not None and outcome.ok for _, _, outcome in ran)


@pytest.mark.skipif(sys.platform == "win32", reason="the examples run in bash, on Linux")
def test_a_hung_block_is_stopped_and_reported(tmp_path, monkeypatch):
    monkeypatch.setattr(doc_examples, "BLOCK_TIME_LIMIT_S", 1)
    path = tmp_path / "page.md"
    path.write_text(fence("console", "$ echo started", "$ sleep 60"), encoding="utf-8")
    (block, run, outcome), = [item for item in doc_examples.run_page(path, tmp_path, passes=1)]
    assert (outcome.returncode, outcome.output) == (-1, "started\n\n(stopped after 1 s)")
