"""Runs the code examples of README.md and the user guide exactly as printed, so none can rot.

The blocks of one Markdown file are pasted, in order, into one terminal, as a reader
follows the page: one bash process per page, so what a block leaves behind (the
folder a `cd` went to, shell variables, files) is what the next block meets.
- `console`: the lines starting with "$ " are commands (a line ending in a backslash
  continues on the next); every other line is shown output and is not checked.
- `bash`, `sh`, `shell`: the block's lines as commands.
- `python`: the block as a script, run from that terminal (so in the folder the shell
  has reached) with the interpreter running this file.
The terminal has `set -euo pipefail`: a failing command fails its block, and the
blocks after it are not run.

What does not run: blocks tagged `text` or any other language (shown data such as
`json`), and blocks preceded by a marker comment `<!-- no-run: reason -->` on the
line before the fence (blank lines between are allowed). The marked ones are listed
with their reasons. An untagged fence is refused, so every block says what it is.

Each page starts in a fresh folder pair, a HOME (the module's profile folder on Linux)
and a working directory, and runs twice there, the second time in a new terminal
opened in the same folder: a reader who comes back to a page, or pastes a block again,
meets the files of the first run, and the page's ways of naming "the newest file"
must still name the right one. The developer's TYVO_FAKE and FIRMWARES_* settings are
removed from the environment, and the toolkit is taken from this tree.

Linux only: on Windows the module writes below the account's profile folder whatever
HOME says, and the console examples are bash.

Usage: python3 tests/docs/doc_examples.py [-v] [FILE.md ...]   (default: README.md and docs/; -v shows the output)
"""
import os
import re
import select
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Tuple

REPO = Path(__file__).resolve().parents[2]
RUN_AS_BASH = {"console", "bash", "sh", "shell"}
RUNNABLE = RUN_AS_BASH | {"python"}
NO_RUN = re.compile(r"^<!--\s*no-run:\s*(?P<reason>.+?)\s*-->$")
FENCE = re.compile(r"^(?P<indent> *)(?P<fence>`{3,}|~{3,})\s*(?P<info>[^`]*)$")
CLEARED_VARIABLES = ("TYVO_FAKE",)  # plus every FIRMWARES_* variable
BLOCK_TIME_LIMIT_S = 300  # a hung example fails instead of stalling the run
PASSES = 2  # runs of each page in the same folders: the second meets the first one's files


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
class Outcome:
    block: Block
    returncode: int
    output: str = field(repr=False)
    directory: str = "."  # where the terminal was when the block was pasted, relative to the page's folder

    @property
    def ok(self) -> bool:
        return self.returncode == 0

    def report(self) -> str:
        tail = "\n".join(self.output.splitlines()[-40:])
        where = "" if self.directory == "." else f" (pasted in {self.directory}/, where earlier blocks left the terminal)"
        return (f"{self.block.where}: the {self.block.language} example exited with {self.returncode}{where}\n"
                f"--- example ---\n{self.block.code}--- output (last lines) ---\n{tail}")


class Terminal:
    """One bash process into which the blocks of a page are pasted in order, as into a reader's terminal.

    The shell reads its commands from a pipe; each block runs from a file of its own with its
    input from /dev/null, so no command of a block can swallow the commands that follow. After
    each block the shell writes the block's status to a pipe of the runner's (descriptor 3, closed
    for the block itself); `set -e` makes the shell exit at a failing command instead, which the
    runner sees as the end of that pipe.
    """

    def __init__(self, workspace: "Workspace", log: Path) -> None:
        self.log = log
        read_end, write_end = os.pipe()
        try:
            with open(log, "wb") as output:
                self.process = subprocess.Popen(
                    ["bash", "--noprofile", "--norc"], stdin=subprocess.PIPE, stdout=output, stderr=subprocess.STDOUT,
                    cwd=workspace.work, env=workspace.environment(), pass_fds=(write_end,), start_new_session=True)
        except BaseException:
            os.close(read_end)
            raise
        finally:
            os.close(write_end)
        self.statuses = read_end
        self._send(f"exec 3>&{write_end} {write_end}>&-\nset -euo pipefail\n")

    def _send(self, text: str) -> None:
        assert self.process.stdin is not None
        try:
            self.process.stdin.write(text.encode("utf-8"))
            self.process.stdin.flush()
        except BrokenPipeError:
            pass  # the shell has exited; the status pipe tells

    def run(self, command: str, time_limit_s: float) -> Tuple[int, str]:
        """Runs one command line in the shell; its status, and a note when the terminal ended."""
        self._send(f"{command} 3>&-; echo \"$?\" >&3\n")
        deadline = time.monotonic() + time_limit_s
        received = b""
        while not received.endswith(b"\n"):
            ready, _, _ = select.select([self.statuses], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                self.kill()
                return -1, f"(stopped after {time_limit_s:g} s)"
            chunk = os.read(self.statuses, 64)
            if not chunk:  # the shell exited: a command failed under set -e, or the block ran exit
                code = self.process.wait()
                return code or 1, f"(the terminal's shell exited with {code})"
            received += chunk
        return int(received), ""

    def kill(self) -> None:
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)  # the shell and whatever a block left running
            except ProcessLookupError:
                pass
        self.process.wait()

    def close(self) -> None:
        if self.process.poll() is None:
            self._send("exit 0\n")
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self.kill()
        assert self.process.stdin is not None
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        os.close(self.statuses)


@dataclass
class Workspace:
    """The HOME, working directory and terminal the blocks of one Markdown file share."""
    root: Path
    failed: Optional[str] = None  # where the first failing block of the file was
    counter: int = 0
    terminals: int = 0  # terminals opened so far: one per run of the page
    terminal: Optional[Terminal] = None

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

    def new_terminal(self) -> Terminal:
        """A fresh terminal in the page's folder (the files and HOME stay), closing the one before."""
        self.close()
        self.terminals += 1
        self.terminal = Terminal(self, self.root / f"terminal-{self.terminals}.log")
        return self.terminal

    def close(self) -> None:
        if self.terminal is not None:
            self.terminal.close()
            self.terminal = None


def run_block(block: Block, workspace: Workspace) -> Outcome:
    """Pastes one block into the page's terminal (opening one if there is none) and waits for it."""
    terminal = workspace.terminal or workspace.new_terminal()
    workspace.counter += 1
    stem = workspace.root / "scripts" / f"{block.file.stem}_{workspace.counter:02d}_line{block.line}"
    output, directory = stem.with_suffix(".out"), stem.with_suffix(".pwd")
    if block.language == "python":
        script = stem.with_suffix(".py")
        script.write_text(block.code, encoding="utf-8")
        command = f"{shlex.quote(sys.executable)} {shlex.quote(str(script))}"
    else:
        script = stem.with_suffix(".sh")
        script.write_text(console_commands(block.code) if block.language == "console" else block.code,
                          encoding="utf-8")
        command = f"source {shlex.quote(str(script))}"
    returncode, note = terminal.run(f"printf '%s' \"$PWD\" > {shlex.quote(str(directory))}; "
                                    f"{command} < /dev/null > {shlex.quote(str(output))} 2>&1", BLOCK_TIME_LIMIT_S)
    text = output.read_text(encoding="utf-8", errors="replace") if output.exists() else ""
    where = "."
    if directory.exists():
        reached = Path(directory.read_text(encoding="utf-8"))
        where = str(reached.relative_to(workspace.work)) if reached.is_relative_to(workspace.work) else str(reached)
    return Outcome(block, returncode, text + (f"\n{note}" if note else ""), where)


def run_page(path: Path, parent: Path, passes: int = PASSES) -> Iterator[Tuple[Block, int, Optional[Outcome]]]:
    """Runs the blocks of one page `passes` times in one workspace, each run in a terminal of its own.

    Yields each runnable or skipped block with its run (1, 2, ...) and its outcome: None for a
    skipped block (first run only) and for the blocks after a failure, which are not run; a
    failure ends the page with its run.
    """
    workspace = Workspace.create(parent)
    blocks = parse(path)
    try:
        for run in range(1, passes + 1):
            if workspace.failed:
                break  # the next run would repeat the failure
            workspace.new_terminal()
            for block in blocks:
                if block.skip_reason is not None:
                    if run == 1:
                        yield block, run, None
                    continue
                if not block.runs:
                    continue
                if workspace.failed:
                    yield block, run, None
                    continue
                outcome = run_block(block, workspace)
                if not outcome.ok:
                    workspace.failed = f"{block.where}{again(run)}"
                yield block, run, outcome
    finally:
        workspace.close()


def again(run: int) -> str:
    """How a report names the run of a page after the first."""
    return "" if run == 1 else " (again)" if run == 2 else f" (run {run})"


def main(argv: List[str]) -> int:
    verbose = "-v" in argv
    files = [Path(name).resolve() for name in argv if name != "-v"] or default_files()
    failures, ran, skipped = 0, 0, []
    with tempfile.TemporaryDirectory(prefix="tyvo-doc-examples-") as scratch:
        for path in files:
            failed = None
            for block, run, outcome in run_page(path, Path(scratch)):
                if block.skip_reason is not None:
                    skipped.append(block)
                elif outcome is None:
                    print(f"NOT RUN {block.where}{again(run)} (an earlier block failed: {failed})")
                else:
                    ran += 1
                    print(f"{'ok     ' if outcome.ok else 'FAILED '} {block.where}{again(run)} ({block.language})")
                    if verbose and outcome.ok:
                        print("".join(f"    {line}\n" for line in outcome.output.splitlines()), end="")
                    if not outcome.ok:
                        failures += 1
                        failed = f"{block.where}{again(run)}"
                        print(outcome.report())
    for block in skipped:
        print(f"skipped {block.where}: {block.skip_reason}")
    print(f"{ran} examples run, {failures} failed, {len(skipped)} skipped")
    return 1 if failures else 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
