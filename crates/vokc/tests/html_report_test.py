#!/usr/bin/python3
"""The HTML report in a real browser.

Writes reports with vokc, opens them from file:// in headless Chromium and drives the page
through the DevTools protocol the way a person would: real mouse clicks and key presses
from the protocol's Input domain, then reads what the page shows. Each report's facts are
compared with the JSON schedule vokc writes for the same graph.

  html_report_test.py --vokc PATH --work-dir DIR      the test (exit 77, skipped, without a
                                                       browser unless VOK_REQUIRE_BROWSER is set)
  html_report_test.py --timing REPORT.html [--runs N]  time to first interaction
  html_report_test.py --screenshot OUT.png REPORT.html a 1280 x 800 picture of the report

Chromium is Debian's /usr/bin/chromium (or $CHROMIUM); the protocol client is Debian's
python3-websocket.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import base64
import pathlib

SKIP = 77
WIDTH, HEIGHT = 1280, 800

try:
    import websocket
except ImportError:  # reported in main(), where a skip is possible
    websocket = None


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Browser:
    """A headless Chromium with its own fresh profile, and one page in it."""

    def __init__(self, chromium):
        self.profile = tempfile.mkdtemp(prefix='vokc-chromium-')
        self.log = open(os.path.join(self.profile, 'chromium.log'), 'wb')
        self.process = subprocess.Popen(
            [chromium, '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync',
             '--disable-dev-shm-usage', '--user-data-dir=' + self.profile, '--remote-debugging-port=0',
             '--window-size=%d,%d' % (WIDTH, HEIGHT), 'about:blank'],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.socket = None
        self.next_id = 0
        self.events = []
        try:
            self.socket = websocket.create_connection(self._endpoint(), timeout=120, suppress_origin=True)
            target = self.call('Target.createTarget', {'url': 'about:blank'})['targetId']
            self.session = self.call('Target.attachToTarget', {'targetId': target, 'flatten': True})['sessionId']
            for domain in ('Page', 'Runtime', 'Log', 'Network'):
                self.call(domain + '.enable', session=True)
            self.call('Emulation.setDeviceMetricsOverride',
                      {'width': WIDTH, 'height': HEIGHT, 'deviceScaleFactor': 1, 'mobile': False}, session=True)
        except Exception:
            self.close()
            raise

    def _endpoint(self):
        # The browser writes its port and path once it listens.
        port_file = os.path.join(self.profile, 'DevToolsActivePort')
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise Failure('chromium exited with status %d before listening; see %s' %
                              (self.process.returncode, self.log.name))
            try:
                with open(port_file) as f:
                    lines = f.read().split('\n')
                if len(lines) >= 2 and lines[0] and lines[1]:
                    return 'ws://127.0.0.1:%s%s' % (lines[0], lines[1])
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        raise Failure('chromium did not write DevToolsActivePort within 60 s')

    def close(self):
        if self.socket is not None:
            try:
                self.call('Browser.close')
            except Exception:
                pass
            self.socket.close()
            self.socket = None
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def call(self, method, params=None, session=False):
        self.next_id += 1
        message = {'id': self.next_id, 'method': method, 'params': params or {}}
        if session:
            message['sessionId'] = self.session
        self.socket.send(json.dumps(message))
        while True:
            reply = json.loads(self.socket.recv())
            if reply.get('id') == self.next_id:
                if 'error' in reply:
                    raise Failure('%s: %s' % (method, reply['error']))
                return reply.get('result', {})
            if 'method' in reply:
                self.events.append(reply)

    def pump(self, seconds):
        """Collects the events that arrive within `seconds`."""
        self.socket.settimeout(seconds)
        try:
            while True:
                reply = json.loads(self.socket.recv())
                if 'method' in reply:
                    self.events.append(reply)
        except websocket.WebSocketTimeoutException:
            pass
        finally:
            self.socket.settimeout(120)

    # ---- the page

    def evaluate(self, expression):
        result = self.call('Runtime.evaluate', {'expression': expression, 'returnByValue': True, 'awaitPromise': True},
                           session=True)
        if 'exceptionDetails' in result:
            raise Failure('evaluating %s: %s' % (expression, result['exceptionDetails']))
        return result['result'].get('value')

    def next_frame(self):
        """Returns once the page has drawn what it changed so far."""
        self.evaluate('new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))')

    def wait_for(self, expression, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.evaluate(expression):
                return
            time.sleep(0.01)
        raise Failure('timed out waiting for ' + expression)

    def open(self, path):
        """Loads a report and waits until its script has drawn the first tile."""
        self.events.clear()
        self.call('Page.navigate', {'url': pathlib.Path(path).resolve().as_uri()}, session=True)
        self.wait_for('document.readyState === "complete" && window.report !== undefined && window.report.ready')

    def click(self, x, y):
        for kind in ('mouseMoved', 'mousePressed', 'mouseReleased'):
            self.call('Input.dispatchMouseEvent',
                      {'type': kind, 'x': x, 'y': y, 'button': 'left' if kind != 'mouseMoved' else 'none',
                       'clickCount': 1 if kind != 'mouseMoved' else 0}, session=True)

    def hover(self, x, y):
        self.call('Input.dispatchMouseEvent', {'type': 'mouseMoved', 'x': x, 'y': y}, session=True)

    KEYS = {'Enter': ('Enter', 13, '\r'), 'ArrowRight': ('ArrowRight', 39, None), 'ArrowLeft': ('ArrowLeft', 37, None),
            'Escape': ('Escape', 27, None), 'Home': ('Home', 36, None)}

    def press(self, key):
        if key in self.KEYS:
            code, virtual, text = self.KEYS[key]
        else:  # a digit or a letter
            code, virtual, text = ('Digit' + key if key.isdigit() else 'Key' + key.upper()), ord(key.upper()), key
        down = {'type': 'keyDown' if text else 'rawKeyDown', 'key': key, 'code': code,
                'windowsVirtualKeyCode': virtual, 'nativeVirtualKeyCode': virtual}
        if text:
            down['text'] = text
            down['unmodifiedText'] = text
        self.call('Input.dispatchKeyEvent', down, session=True)
        self.call('Input.dispatchKeyEvent', {'type': 'keyUp', 'key': key, 'code': code,
                                             'windowsVirtualKeyCode': virtual, 'nativeVirtualKeyCode': virtual},
                  session=True)

    def type_text(self, text):
        self.call('Input.insertText', {'text': text}, session=True)

    def centre(self, selector):
        """The middle of the first element matching `selector`, scrolled into view."""
        box = self.evaluate('''(() => {
            const node = document.querySelector(%s);
            if (!node) return null;
            node.scrollIntoView({block: 'nearest'});
            const r = node.getBoundingClientRect();
            return {x: r.left + r.width / 2, y: r.top + r.height / 2};
        })()''' % json.dumps(selector))
        check(box is not None, 'nothing on the page matches ' + selector)
        return box['x'], box['y']

    def problems(self):
        """Console errors and warnings, exceptions, error log entries and network requests
        for anything but the report itself."""
        found = []
        for event in self.events:
            method, params = event['method'], event.get('params', {})
            if method == 'Runtime.consoleAPICalled' and params.get('type') in ('error', 'assert', 'warning'):
                found.append('console %s: %s' % (params['type'], [a.get('value', a.get('description'))
                                                                   for a in params.get('args', [])]))
            elif method == 'Runtime.exceptionThrown':
                details = params['exceptionDetails']
                found.append('exception: %s' % details.get('exception', {}).get('description', details.get('text')))
            elif method == 'Log.entryAdded' and params['entry'].get('level') == 'error':
                found.append('log: %s' % params['entry'].get('text'))
            elif method == 'Network.requestWillBeSent':
                url = params['request']['url']
                if not url.startswith('file://'):
                    found.append('network request: ' + url)
        return found

    def screenshot(self, out):
        shot = self.call('Page.captureScreenshot',
                         {'format': 'png', 'clip': {'x': 0, 'y': 0, 'width': WIDTH, 'height': HEIGHT, 'scale': 1}},
                         session=True)
        with open(out, 'wb') as f:
            f.write(base64.b64decode(shot['data']))


# ---- what the schedule says

class Schedule:
    def __init__(self, path):
        with open(path, encoding='utf-8') as f:
            document = json.load(f)
        self.names = [tensor['name'] for tensor in document['tensors']]
        self.phases = document['phases']
        self.window = document['options']['data_limit'] - document['options']['data_base']
        self.by_tile = {}
        for block in document['allocations']:
            self.by_tile.setdefault(block['tile'], []).append(
                (block['tensor'], block['address'], block['size'], block['live_from'], block['live_until']))
        self.allocations = len(document['allocations'])
        self.peaks = {entry['tile']: entry['bytes'] for entry in document['peak_sram']}

    def tiles_holding(self, tensor):
        return sorted(tile for tile, blocks in self.by_tile.items() if any(b[0] == tensor for b in blocks))


def ranges_text(tiles):
    parts, i = [], 0
    while i < len(tiles):
        j = i
        while j + 1 < len(tiles) and tiles[j + 1] == tiles[j] + 1:
            j += 1
        parts.append('%d-%d' % (tiles[i], tiles[j]) if j > i else str(tiles[i]))
        i = j + 1
    return ', '.join(parts)


DRAWN_BLOCKS = '''Array.from(document.querySelectorAll('#plan rect.block')).map((r) =>
    [r.dataset.tensor, r.dataset.address, r.dataset.size, r.dataset.from, r.dataset.until].map(Number))'''


def check_open_tile(browser, schedule, tile, how):
    shown = browser.evaluate('document.getElementById("plan").dataset.tile')
    check(shown == str(tile), '%s: the plan shows tile %r, expected %d' % (how, shown, tile))
    drawn = sorted(tuple(block) for block in browser.evaluate(DRAWN_BLOCKS))
    expected = sorted(schedule.by_tile[tile])
    check(len(drawn) == len(expected), '%s: tile %d: %d blocks drawn, the schedule has %d' %
          (how, tile, len(drawn), len(expected)))
    check(drawn == expected, '%s: tile %d: the drawn blocks differ from the schedule' % (how, tile))


def check_report(browser, html, schedule, search_for):
    """What a person sees in one report, checked against the JSON schedule."""
    browser.open(html)
    used = sorted(schedule.by_tile)

    # The overview draws one bar per tile that holds blocks; where the tiles outnumber its
    # pixels, one bar per pixel column and a close-up of the tiles around the cursor with
    # one bar each.
    chart = browser.evaluate('''(() => { const o = document.getElementById('overview').dataset;
        const z = document.getElementById('zoom');
        return {mode: o.mode, bars: Number(o.bars), tiles: Number(o.tiles), zoom: z.hidden ? null :
                {first: Number(z.dataset.first), last: Number(z.dataset.last), bars: Number(z.dataset.bars)}}; })()''')
    check(chart['tiles'] == len(used), 'the overview counts %d tiles with blocks, not %d' % (chart['tiles'], len(used)))
    if chart['mode'] == 'tile':
        check(chart['bars'] == len(used), 'the overview draws %d bars for %d tiles with blocks' %
              (chart['bars'], len(used)))
    else:
        zoom = chart['zoom']
        check(zoom is not None, 'the overview has a bar per column but no close-up')
        shown = [tile for tile in used if zoom['first'] <= tile <= zoom['last']]
        check(zoom['bars'] == len(shown), 'the close-up of tiles %d-%d draws %d bars for %d tiles with blocks' %
              (zoom['first'], zoom['last'], zoom['bars'], len(shown)))

    # The summary line.
    summary = browser.evaluate('document.getElementById("summary").textContent')
    highest = max(schedule.peaks.values())
    compute = sum(1 for phase in schedule.phases if phase['type'] == 'compute')
    for part in ('%d tensors' % len(schedule.names), '%d operations' % compute, '%d phases' % len(schedule.phases),
                 '{:,} allocations'.format(schedule.allocations), 'highest peak {:,} B'.format(highest),
                 '%.2f%% of the' % (100.0 * highest / schedule.window)):
        check(part in summary, 'the summary %r lacks %r' % (summary, part))

    # Typing a number opens that tile.
    last = used[-1]
    for digit in str(last):
        browser.press(digit)
    browser.press('Enter')
    check_open_tile(browser, schedule, last, 'typed %d' % last)

    # A click on tile 0's bar opens tile 0. Where the overview has one bar per column,
    # Home first brings the close-up back to the first tiles.
    point = browser.evaluate('report.barCenter(0)')
    if point is None and chart['mode'] == 'column':
        browser.press('Home')
        check(browser.evaluate('report.cursorTile') == used[0], 'Home did not move to tile %d' % used[0])
        point = browser.evaluate('report.barCenter(0)')
    check(point is not None, 'tile 0 has no bar')
    browser.click(point['x'], point['y'])
    check_open_tile(browser, schedule, 0, 'clicked the bar of tile 0')

    # The arrow key moves to the next tile, Enter opens it.
    browser.press('ArrowRight')
    check(browser.evaluate('report.cursorTile') == used[1], 'ArrowRight did not move to tile %d' % used[1])
    check(browser.evaluate('report.openTile') == 0, 'ArrowRight alone opened a tile')
    browser.press('Enter')
    check_open_tile(browser, schedule, used[1], 'ArrowRight, Enter')

    # A block's tooltip names its tensor: hover the largest block.
    index = browser.evaluate('''(() => {
        let best = -1, area = -1;
        document.querySelectorAll('#plan rect.block').forEach((r) => {
            const b = r.getBoundingClientRect();
            if (b.width * b.height > area) { area = b.width * b.height; best = Number(r.dataset.index); }
        });
        return best; })()''')
    selector = '#plan rect.block[data-index="%d"]' % index
    x, y = browser.centre(selector)
    browser.hover(x, y)
    tensor = int(browser.evaluate('document.querySelector(%s).dataset.tensor' % json.dumps(selector)))
    tip = browser.evaluate('''(() => { const t = document.getElementById('tooltip');
        return t.hidden ? null : t.firstChild.textContent; })()''')
    check(tip == schedule.names[tensor], 'the tooltip names %r, the block belongs to %r' % (tip, schedule.names[tensor]))

    # Picking the block marks its phases in the list.
    browser.click(x, y)
    block = next(b for b in schedule.by_tile[used[1]] if b[0] == tensor)
    marked = browser.evaluate('''Array.from(document.querySelectorAll('#phases li.in-block'))
                                 .map((li) => Number(li.dataset.phase))''')
    check(marked == list(range(block[3], max(block[3], block[4]) + 1)),
          'picking the block of %s marked phases %s' % (schedule.names[tensor], marked))

    # Picking a phase marks it in the plan.
    phase = len(schedule.phases) // 2
    x, y = browser.centre('#phases li[data-phase="%d"]' % phase)
    browser.click(x, y)
    mark = browser.evaluate('''(() => { const m = document.querySelector('#plan .phase-mark');
                                return m ? Number(m.dataset.phase) : null; })()''')
    check(mark == phase, 'picking phase %d marked %r in the plan' % (phase, mark))

    # The search lists the tiles that hold a tensor and highlights its blocks.
    tensor = schedule.names.index(search_for)
    x, y = browser.centre('#search')
    browser.click(x, y)
    browser.type_text(search_for)
    row = browser.evaluate('''(() => { const r = document.querySelector('#search-results li[data-tensor="%d"]');
        return r ? {tiles: r.dataset.tiles, text: r.querySelector('.tiles').textContent,
                    name: r.querySelector('.name').textContent} : null; })()''' % tensor)
    check(row is not None, 'searching %r does not list it' % search_for)
    holding = ranges_text(schedule.tiles_holding(tensor))
    check(row['tiles'] == holding and row['text'].endswith(holding) and row['name'] == search_for,
          'searching %r lists %r, the schedule has it on tiles %s' % (search_for, row, holding))
    highlighted = browser.evaluate('document.querySelectorAll("#plan rect.block.match").length')
    expected = sum(1 for b in schedule.by_tile[used[1]] if b[0] == tensor)
    check(highlighted == expected, 'the search highlights %d blocks on tile %d, it holds %d of %s' %
          (highlighted, used[1], expected, search_for))

    browser.pump(0.2)
    problems = browser.problems()
    check(not problems, 'the browser reported: ' + '; '.join(problems))


HOSTILE_NAMES = ['</script><script>window.pwned = 1</script>', '<img src=x onerror="window.pwned = 2">',
                 'a\u2028b\u2029c &amp; <!-- "quoted" \\ back']


def hostile_graph(path):
    graph = {'format': 'vokc-graph', 'version': 1,
             'tensors': [{'name': HOSTILE_NAMES[0], 'kind': 'input', 'shape': [4, 64]},
                         {'name': HOSTILE_NAMES[1], 'kind': 'weight', 'shape': [64, 64]}],
             'ops': [{'name': HOSTILE_NAMES[2], 'kind': 'matmul', 'inputs': [0, 1]}],
             'outputs': [2]}
    with open(path, 'w', encoding='utf-8') as f:
        json.dump(graph, f)


def check_hostile(browser, html):
    """Names that look like markup stay text."""
    browser.open(html)
    for name in HOSTILE_NAMES:
        x, y = browser.centre('#search')
        browser.click(x, y)
        browser.evaluate('document.getElementById("search").select()')
        browser.type_text(name)
        listed = browser.evaluate('''Array.from(document.querySelectorAll('#search-results .name'))
                                     .map((n) => n.textContent)''')
        check(listed == [name], 'searching %r lists %r' % (name, listed))
    state = browser.evaluate('''({pwned: window.pwned === undefined ? null : window.pwned,
        images: document.images.length, scripts: document.scripts.length})''')
    check(state == {'pwned': None, 'images': 0, 'scripts': 2}, 'a tensor name became markup: %r' % state)
    browser.pump(0.2)
    problems = browser.problems()
    check(not problems, 'the browser reported: ' + '; '.join(problems))


def run_vokc(vokc, *args):
    result = subprocess.run([vokc, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    check(result.returncode == 0, 'vokc %s failed: %s' % (' '.join(args), result.stderr))


def run_tests(vokc, work_dir, chromium):
    os.makedirs(work_dir, exist_ok=True)
    # The default encoder; a two-layer stack; a wider stack on more tiles than the
    # overview has pixels, half of them without blocks.
    cases = [('encoder', [], 'ffn_up'), ('stack2', ['--layers', '2'], 'layer1.attention_scores'),
             ('wide', ['--layers', '2', '--sequence', '128', '--hidden', '256', '--feed-forward', '1024',
                       '--tiles', '2048'], 'layer0.ffn_gelu')]
    for name, options, _ in cases:
        for fmt in ('html', 'json'):
            run_vokc(vokc, 'compile', '--encoder', *options, '--format', fmt,
                     '-o', os.path.join(work_dir, '%s.%s' % (name, fmt)))
    hostile_graph(os.path.join(work_dir, 'hostile.graph.json'))
    run_vokc(vokc, 'compile', '--graph', os.path.join(work_dir, 'hostile.graph.json'), '--format', 'html',
             '-o', os.path.join(work_dir, 'hostile.html'))

    browser = Browser(chromium)
    try:
        for name, _, search_for in cases:
            print('checking %s.html' % name, flush=True)
            check_report(browser, os.path.join(work_dir, name + '.html'),
                         Schedule(os.path.join(work_dir, name + '.json')), search_for)
        print('checking hostile.html', flush=True)
        check_hostile(browser, os.path.join(work_dir, 'hostile.html'))
    finally:
        browser.close()
    print('the reports work in %s' % chromium)


def measure(report, chromium, runs):
    """Time from navigation to the first answered key press: the page has drawn its first
    tile, the arrow key has moved the cursor and Enter has opened and drawn the next tile."""
    times = []
    for _ in range(runs):
        browser = Browser(chromium)
        try:
            start = time.monotonic()
            browser.open(report)
            ready = time.monotonic()
            first = browser.evaluate('report.openTile')
            browser.press('ArrowRight')
            browser.press('Enter')
            browser.wait_for('report.openTile !== %d' % first)
            browser.next_frame()
            done = time.monotonic()
            problems = browser.problems()
            check(not problems, 'the browser reported: ' + '; '.join(problems))
            times.append((ready - start, done - start))
        finally:
            browser.close()
    for ready, done in times:
        print('ready %.2f s, first interaction answered %.2f s' % (ready, done))
    print('median: ready %.2f s, first interaction %.2f s (%d runs, %s, %d bytes)' %
          (statistics.median(t[0] for t in times), statistics.median(t[1] for t in times), runs, report,
           os.path.getsize(report)))


def screenshot(report, out, chromium):
    """The README's picture: a search, a picked phase, a picked block under the pointer."""
    browser = Browser(chromium)
    try:
        browser.open(report)
        x, y = browser.centre('#search')
        browser.click(x, y)
        browser.type_text('attention')
        x, y = browser.centre('#phases li[data-phase="12"]')
        browser.click(x, y)
        x, y = browser.centre('#plan rect.block[data-tensor="13"]')
        browser.click(x, y)
        browser.hover(x, y)
        browser.evaluate('document.activeElement.blur(), true')
        browser.next_frame()
        browser.screenshot(out)
        problems = browser.problems()
        check(not problems, 'the browser reported: ' + '; '.join(problems))
    finally:
        browser.close()
    print('wrote ' + out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--vokc')
    parser.add_argument('--work-dir')
    parser.add_argument('--timing', metavar='REPORT')
    parser.add_argument('--runs', type=int, default=3)
    parser.add_argument('--screenshot', nargs=2, metavar=('OUT', 'REPORT'))
    args = parser.parse_args()

    chromium = os.environ.get('CHROMIUM', '/usr/bin/chromium')
    if not os.access(chromium, os.X_OK) or websocket is None:
        print('needs %s and python3-websocket (scripts/test.sh installs them)' % chromium)
        return 1 if os.environ.get('VOK_REQUIRE_BROWSER') else SKIP
    try:
        if args.timing:
            measure(args.timing, chromium, args.runs)
        elif args.screenshot:
            screenshot(args.screenshot[1], args.screenshot[0], chromium)
        else:
            if not args.vokc or not args.work_dir:
                parser.error('give --vokc and --work-dir, --timing or --screenshot')
            run_tests(args.vokc, args.work_dir, chromium)
    except Failure as failure:
        print('FAILED: %s' % failure)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
