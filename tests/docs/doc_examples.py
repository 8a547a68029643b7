"""Runs the code examples of README.md and the user guide exactly as printed, so none can rot.

What runs, per fenced block:
- `python`: the block as a script, with the interpreter running this file.
- `console`: the lines starting with "$ " are commands (a line ending in a backslash
  continues on the next); every other line is shown output and is not checked.
- `bash`, `sh`, `shell`: the block as a bash script.
All of them run with `set -euo pipefail` semantics: a failing command fails the block.

What does not run: blocks tagged `text` or any other language (shown data such as
`json`), and blocks preceded by a marker comment `<!-- no-run: reason -->` on the
line before the fence (blank lines between are allowed). The marked ones are listed
with their reasons. An untagged fence is refused, so every block says what it is.

The blocks of one Markdown file run in order in one fresh folder pair, a HOME (the
module's profile folder on Linux) and a working directory, so later blocks can use
the files earlier ones made; shell state (variables, `cd`) does not carry over
between blocks. The developer's TYVO_FAKE and FIRMWARES_* settings are removed
from the environment, and the toolkit is taken from this tree.

Linux only: on Windows the module writes below the account's profile folder whatever
HOME says, and the console examples are bash.

Usage: python3 tests/docs/doc_examples.py [-v] [FILE.md ...]   (default: README.md and docs/; -v shows the output)
"""
import os
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional

REPO = Path(__file__).resolve().parents[2]
RUN_AS_BASH = {"console", "bash", "sh", "shell"}
RUNNABLE = RUN_AS_BASH | {"python"}
NO_RUN = re.compile(r"^<!--\s*no-run:\s*(?P<reason>.+?)\s*-->$")
FENCE = re.compile(r"^(?P<indent> *)(?P<fence>`{3,}|~{3,})\s*(?P<info>[^`]*)$")
CLEARED_VARIABLES = ("TYVO_FAKE",)  # plus every FIRMWARES_* variable
BLOCK_TIME_LIMIT_S = 300  # a hung example fails instead of stalling the run


class ExampleSyntaxError(Exception):
    """A Markdown file whose blocks cannot be classified (an untagged or unclosed fence)."""


@dataclass
class Block:
    file: Path
    line: int  # 1-based line of the opening fence
    language: str
    code: str
    skip_reason: Optional[str] = None

    @property
    def where(self) -> str:
        return f"{self.file.relative_to(REPO) if self.file.is_relative_to(REPO) else self.file}:{self.line}"

    @property
    def runs(self) -> bool:
        return self.skip_reason is None and self.language in RUNNABLE


def default_files() -> List[Path]:
    return [REPO / "README.md"] + sorted((REPO / "docs").rglob("*.md"))


def parse(path: Path) -> List[Block]:
    """The fenced blocks of a Markdown file, in order, with their skip markers."""
    lines = path.read_text(encoding="utf-8").splitlines()
    blocks: List[Block] = []
    index = 0
    while index < len(lines):
        opening = FENCE.match(lines[index])
        if not opening:
            index += 1
            continue
        indent, fence = len(opening["indent"]), opening["fence"]
        language = opening["info"].split()[0].lower() if opening["info"].split() else ""
        if not language:
            raise ExampleSyntaxError(f"{path}:{index + 1}: a fence without a language; tag it "
                                     f"(python, console, bash, text, ...)")
        body: List[str] = []
        end = index + 1
        while end < len(lines) and not re.match(rf"^ {{0,{indent + 3}}}{fence[0]}{{{len(fence)},}}\s*$", lines[end]):
            body.append(lines[end][indent:] if lines[end][:indent].strip() == "" else lines[end])
            end += 1
        if end == len(lines):
            raise ExampleSyntaxError(f"{path}:{index + 1}: the fence is never closed")
        blocks.append(Block(path, index + 1, language, "\n".join(body) + "\n", _skip_reason(lines, index)))
        index = end + 1
    return blocks


def _skip_reason(lines: List[str], fence_index: int) -> Optional[str]:
    before = fence_index - 1
    while before >= 0 and not lines[before].strip():
        before -= 1
    marker = NO_RUN.match(lines[before].strip()) if before >= 0 else None
    return marker["reason"] if marker else None


def console_commands(code: str) -> str:
    """The commands of a console transcript ("$ " lines and their continuations), as a script."""
    commands: List[str] = []
    continuing = False
    for line in code.splitlines():
        if continuing:
            commands.append(line)
        elif line.startswith("$ "):
            commands.append(line[2:])
        else:
            continue
        continuing = line.endswith("\\")
    return "\n".join(commands) + "\n"


@dataclass
class Workspace:
    """The HOME and working directory the blocks of one Markdown file share."""
    root: Path
    failed: Optional[str] = None  # where the first failing block of the file was
    counter: int = 0

    @property
    def home(self) -> Path:
        return self.root / "home"

    @property
    def work(self) -> Path:
        return self.root / "work"

    @classmethod
    def create(cls, parent: Path) -> "Workspace":
        workspace = cls(Path(tempfile.mkdtemp(prefix="docs-", dir=parent)))
        for folder in (workspace.home, workspace.work, workspace.root / "scripts"):
            folder.mkdir()
        return workspace

    def environment(self) -> Dict[str, str]:
        env = {name: value for name, value in os.environ.items()
               if name not in CLEARED_VARIABLES and not name.startswith("FIRMWARES_")}
        env["HOME"] = str(self.home)
        env["USERPROFILE"] = str(self.home)
        env["MPLBACKEND"] = "Agg"
        env["PYTHONUNBUFFERED"] = "1"  # the module's lines and Python's keep their order in the report
        # The toolkit as this tree has it (the installed copy may be older); the module stays the installed one.
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(REPO / "tools"), os.environ.get("PYTHONPATH")]))
        return env


@dataclass
class Outcome:
    block: Block
    returncode: int
    output: str = field(repr=False)

    @property
    def ok(self) -> bool:
        return self.returncode == 0

    def report(self) -> str:
        tail = "\n".join(self.output.splitlines()[-40:])
        return (f"{self.block.where}: the {self.block.language} example exited with {self.returncode}\n"
                f"--- example ---\n{self.block.code}--- output (last lines) ---\n{tail}")


def run_block(block: Block, workspace: Workspace) -> Outcome:
    workspace.counter += 1
    script = workspace.root / "scripts" / f"{block.file.stem}_{workspace.counter:02d}_line{block.line}"
    if block.language == "python":
        script = script.with_suffix(".py")
        script.write_text(block.code, encoding="utf-8")
        command = [sys.executable, str(script)]
    else:
        code = console_commands(block.code) if block.language == "console" else block.code
        script = script.with_suffix(".sh")
        script.write_text("set -euo pipefail\n" + code, encoding="utf-8")
        command = ["bash", str(script)]
    try:
        done = subprocess.run(command, cwd=workspace.work, env=workspace.environment(), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, errors="replace", timeout=BLOCK_TIME_LIMIT_S)
    except subprocess.TimeoutExpired as expired:
        output = expired.stdout if isinstance(expired.stdout, str) else (expired.stdout or b"").decode(errors="replace")
        return Outcome(block, -1, output + f"\n(stopped after {BLOCK_TIME_LIMIT_S} s)")
    return Outcome(block, done.returncode, done.stdout)


def main(argv: List[str]) -> int:
    verbose = "-v" in argv
    files = [Path(name).resolve() for name in argv if name != "-v"] or default_files()
    failures, ran, skipped = 0, 0, []
    with tempfile.TemporaryDirectory(prefix="tyvo-doc-examples-") as scratch:
        for path in files:
            workspace = Workspace.create(Path(scratch))
            for block in parse(path):
                if block.skip_reason is not None:
                    skipped.append(block)
                    continue
                if not block.runs:
                    continue
                if workspace.failed:
                    print(f"NOT RUN {block.where} (an earlier block failed: {workspace.failed})")
                    continue
                outcome = run_block(block, workspace)
                ran += 1
                print(f"{'ok     ' if outcome.ok else 'FAILED '} {block.where} ({block.language})")
                if verbose and outcome.ok:
                    print("".join(f"    {line}\n" for line in outcome.output.splitlines()), end="")
                if not outcome.ok:
                    failures += 1
                    workspace.failed = block.where
                    print(outcome.report())
    for block in skipped:
        print(f"skipped {block.where}: {block.skip_reason}")
    print(f"{ran} examples run, {failures} failed, {len(skipped)} skipped")
    return 1 if failures else 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
