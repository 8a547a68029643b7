"""`tyvo simulate`: a synthetic recording of the card's event words and its description."""
import argparse
import sys

from ..simulate import _recording as recording
from ..simulate import _scan as scan_simulation
from ..words import dual_rule
from ._common import _fraction_callback, _progress_bar

__all__: list[str] = []  # the command is reached through tyvo_tools.cli


def simulate(args: argparse.Namespace) -> int:
    """Runs `tyvo simulate`: writes the recording (or the scan's) and its description, prints a summary."""
    if args.scan:
        for line in scan_simulation.simulate(args):
            print(line)
        return 0
    recording_plan = recording.plan_from_args(args)  # a ValueError names the option; the recording checks itself
    stats = recording.RecordingStats()
    with _progress_bar("simulating") as bar:
        path = recording.write_recording(args.output, recording_plan, stats=stats, progress=_fraction_callback(bar))
    description = recording.write_description(path, recording_plan)
    print(recording.summary(path, recording_plan, stats))
    print(f"description: {description}")
    if isinstance(recording_plan, recording.RecordingPlan) and not recording_plan.intensity \
            and dual_rule(recording_plan.channels, recording_plan.frequency_mhz) != recording_plan.layout.dual:
        # Live spectroscopy takes the nearest supported frequency, the time-tagger conversion only an exact one.
        print(f"note: the module's time-tagger conversion of channels {list(recording_plan.channels)} at "
              f"{recording_plan.frequency_mhz:g} MHz decodes with the "
              f"{'dual' if not recording_plan.layout.dual else 'standard'} layout, live spectroscopy with the "
              f"{recording_plan.layout_name} layout recorded here", file=sys.stderr)
    return 0


def add_command(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    """Declares `tyvo simulate` and its options (the recording's and the scan's, declared by the simulator)."""
    command = commands.add_parser("simulate", help="write a synthetic recording of the card's event words",
                                  description="Write a synthetic recording and its description (<file>.json).")
    recording.add_arguments(command)
    scan_simulation.add_arguments(command)
    command.set_defaults(run=simulate)
