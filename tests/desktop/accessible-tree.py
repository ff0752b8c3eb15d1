"""The window's tree over AT-SPI, as a screen reader reads and drives it.

Run by accessibility-test inside its own session, with the window started on
FILE: every control (button, check box, spin button, text, page tab) has a
name; the tab-size spin button is a spin box with the tab size as its value,
the range 1 to 32 and the actions to increase and decrease it, which step the
tab size as its halves do (the tab-size box shows the new size), and a value
set through it is reached within that range; each new value is announced
(an accessible-value change of the spin button); the tab-size box and the file
list are named, and the list shows FILE. With --dump it prints the tree first.
Usage: accessible-tree.py FILE [--dump]
"""

import sys
import time

import pyatspi
from gi.repository import GLib

CONTROLS = {"push button", "check box", "spin button", "text", "page tab", "entry", "page tab list"}
TAB_SIZE = "Tab size - in chars"
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, file=sys.stderr)


def wait_for(what, probe, seconds=30):
    """The first true result of probe(), waiting for the program to start."""
    deadline = time.monotonic() + seconds
    while True:
        result = probe()
        if result or time.monotonic() > deadline:
            if not result:
                print("accessible-tree: gave up waiting for " + what, file=sys.stderr)
            return result
        time.sleep(0.1)


def pump(seconds):
    """Delivers the events that reach the bus within the time given."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not context.iteration(False):
            time.sleep(0.02)


def find_window():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "Ketra":
            for child in app:
                if child is not None and child.getRoleName() == "frame" and child.name == "KETRA":
                    return child
    return None


def nodes(node):
    yield node
    for child in node:
        if child is not None:
            yield from nodes(child)


def text_of(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


def describe(node, depth=0):
    extra = ""
    try:
        value = node.queryValue()
        extra += " value %g (%g to %g, step %g)" % (
            value.currentValue, value.minimumValue, value.maximumValue, value.minimumIncrement)
    except NotImplementedError:
        pass
    try:
        action = node.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        if names:
            extra += " actions " + ", ".join(names)
    except NotImplementedError:
        pass
    try:
        extra += " text %r" % text_of(node)[:40]
    except NotImplementedError:
        pass
    print("  " * depth + "%s %r%s" % (node.getRoleName(), node.name, extra))
    for child in node:
        if child is not None:
            describe(child, depth + 1)


def main():
    file_name = sys.argv[1]
    window = wait_for("the window on the accessibility bus", find_window)
    if window is None:
        return 1

    def named(role, name):
        return [n for n in nodes(window) if n.getRoleName() == role and n.name == name]

    def file_list_shows_file():
        lists = named("text", "File list")
        return lists and file_name in text_of(lists[0])

    check(wait_for("the file list to show the file", file_list_shows_file), "the file list does not show " + file_name)
    if "--dump" in sys.argv:
        describe(window)

    for node in nodes(window):
        if node.getRoleName() in CONTROLS:
            check(node.name != "", "a %s without a name" % node.getRoleName())
    for role, name in [("push button", "Select files ..."), ("push button", "Do it !"), ("push button", "Ex it"),
                       ("check box", "Un web"), ("check box", "Un tab"), ("check box", "Un Blank"),
                       ("page tab", "Work"), ("page tab", "Explan"), ("text", "File list"),
                       ("text", "Explanation"), ("text", TAB_SIZE), ("label", TAB_SIZE)]:
        check(len(named(role, name)) == 1, "no single %s named %r" % (role, name))

    spins = named("spin button", TAB_SIZE)
    check(len(spins) == 1, "no single spin button named %r" % TAB_SIZE)
    boxes = named("text", TAB_SIZE)
    if len(spins) != 1 or len(boxes) != 1:
        return 1
    spin, box = spins[0], boxes[0]
    value = spin.queryValue()
    check((value.currentValue, value.minimumValue, value.maximumValue, value.minimumIncrement) == (8, 1, 32, 1),
          "the spin button's value %g, range %g to %g, step %g; expected 8, 1 to 32, 1" % (
              value.currentValue, value.minimumValue, value.maximumValue, value.minimumIncrement))
    check(text_of(box) == "8", "the tab-size box shows %r" % text_of(box))

    announced = []

    def on_value(event):
        if event.source.getRoleName() == "spin button":
            announced.append(event.type)

    pyatspi.Registry.registerEventListener(on_value, "object:property-change:accessible-value")
    # The bridge learns of the listener through the registry before it sends.
    pump(0.5)

    action = spin.queryAction()
    actions = {action.getName(i).lower(): i for i in range(action.nActions)}
    check("increase" in actions and "decrease" in actions, "the spin button's actions: %s" % sorted(actions))
    if "increase" in actions and "decrease" in actions:
        action.doAction(actions["increase"])
        check((spin.queryValue().currentValue, text_of(box)) == (9, "9"),
              "after increase: value %g, box %r" % (spin.queryValue().currentValue, text_of(box)))
        action.doAction(actions["decrease"])
        action.doAction(actions["decrease"])
        check((spin.queryValue().currentValue, text_of(box)) == (7, "7"),
              "after increase and two decreases: value %g, box %r" % (spin.queryValue().currentValue, text_of(box)))

    # Every step announced, once (the events may trail the calls).
    deadline = time.monotonic() + 10
    while len(announced) < 3 and time.monotonic() < deadline:
        pump(0.1)
    pump(0.3)
    check(len(announced) == 3, "%d value changes announced for 3 steps" % len(announced))
    pyatspi.Registry.deregisterEventListener(on_value, "object:property-change:accessible-value")

    # A value set through the spin box: reached one click at a time, and held
    # at the end of the range the clicks keep.
    for wanted, reached in [(12, 12), (40, 32), (0, 1), (5, 5)]:
        spin.queryValue().currentValue = wanted
        got = spin.queryValue().currentValue
        check((got, text_of(box)) == (reached, str(reached)),
              "set to %d: value %g, box %r; expected %d" % (wanted, got, text_of(box), reached))

    if failures:
        print("accessible-tree: %d failed" % len(failures), file=sys.stderr)
        return 1
    print("accessible-tree: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
