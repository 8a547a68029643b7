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
