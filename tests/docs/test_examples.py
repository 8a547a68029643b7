"""Every code example of README.md and the user guide, run as printed (see doc_examples.py).

One test per fenced block and run of its page, in file order; the blocks of one file are
pasted into one terminal per run and share a HOME and a working directory. Blocks marked
`<!-- no-run: reason -->` are reported as skipped with that reason (`pytest -rs` lists them).
"""
import sys
from pathlib import Path

import pytest

if sys.platform == "win32":
    # The module writes below the account's profile folder whatever HOME says, so the examples could not
    # have a fresh folder of their own there; and the console examples are bash.
    pytest.skip("the guide's examples run on Linux", allow_module_level=True)

sys.path.insert(0, str(Path(__file__).resolve().parent))
import doc_examples  # noqa: E402

RUNS = [(block, run) for path in doc_examples.default_files() for run in range(1, doc_examples.PASSES + 1)
        for block in doc_examples.parse(path)
        if (block.skip_reason is not None and run == 1) or block.runs]


@pytest.fixture(scope="module")
def workspaces(tmp_path_factory):
    """The workspace of each Markdown file, made at its first block; its terminal closed at the end."""
    made = {}
    parent = tmp_path_factory.mktemp("doc-examples")

    def of(path: Path) -> doc_examples.Workspace:
        if path not in made:
            made[path] = doc_examples.Workspace.create(parent)
        return made[path]

    yield of
    for workspace in made.values():
        workspace.close()


@pytest.mark.parametrize("block, run", RUNS, ids=[f"{block.where}{doc_examples.again(run)}" for block, run in RUNS])
def test_example(block, run, workspaces):
    if block.skip_reason is not None:
        pytest.skip(f"{block.where}: {block.skip_reason}")
    workspace = workspaces(block.file)
    if workspace.failed:
        pytest.fail(f"not run: it may need what the failed example at {workspace.failed} makes", pytrace=False)
    if workspace.terminals < run:  # the page's next run, in a new terminal
        workspace.new_terminal()
    outcome = doc_examples.run_block(block, workspace)
    if not outcome.ok:
        workspace.failed = f"{block.where}{doc_examples.again(run)}"
        pytest.fail(outcome.report(), pytrace=False)


def test_every_page_has_examples_that_run():
    """A page of the guide whose examples all stopped running would pass silently otherwise."""
    pages = {block.file for block, _ in RUNS if block.runs}
    quiet = [str(path.relative_to(doc_examples.REPO)) for path in doc_examples.default_files()
             if path not in pages and path.name not in ("index.md",)]
    assert not quiet, f"pages without a runnable example: {quiet}"
