// The memory report's script. It reads the schedule's data from the JSON element, draws
// the peak of every tile, the memory plan of one tile at a time, the phase list and the
// tensor search. Names from the data reach the page through textContent only.
'use strict';
(function () {
  const data = JSON.parse(document.getElementById('report-data').textContent);
  const byId = (id) => document.getElementById(id);
  const SVG_NS = 'http://www.w3.org/2000/svg';
  // Okabe and Ito's palette, which stays distinguishable with the common colour-vision
  // deficiencies; black is left for outlines and labels. White labels on the dark blue.
  const FILLS = ['#e69f00', '#56b4e9', '#009e73', '#f0e442', '#0072b2', '#d55e00', '#cc79a7'];
  const LABEL_INK = ['#000000', '#000000', '#000000', '#000000', '#ffffff', '#000000', '#000000'];
  const PEAK = '#d55e00';
  const BOUND = '#0072b2';
  const MARK = '#e69f00';
  // Viridis, sampled: the overview's bars go from dark purple (empty) to yellow (full).
  const VIRIDIS = [[68, 1, 84], [59, 82, 139], [33, 145, 140], [94, 201, 98], [253, 231, 37]];
  const FIELDS = 5;  // a block in a plan: tensor, address, size, live_from, live_until
  const PLAN_HEIGHT = { least: 300, most: 720 };
  const CHAR_WIDTH = 6.8;
  const BAR_MARGINS = { left: 64, right: 54 };  // room for the byte and share labels  // a generous average advance of the 12 px sans-serif font

  const base = data.data_base;
  const windowBytes = data.data_limit - data.data_base;
  const tensors = data.tensors;  // [name, kind, shape]
  const phases = data.phases;    // {op, kernels} or {transfers}
  const plans = data.plans;      // {peak, lower_bound, blocks}
  const planOfTile = data.tiles; // plan index per tile, -1 for a tile without blocks
  const tileSlots = planOfTile.length;

  // ---- figures of the whole schedule

  const usedTiles = [];
  let allocations = 0;
  let highest = 0;
  let busiest = -1;
  let overWindow = 0;
  for (let tile = 0; tile < tileSlots; tile++) {
    const index = planOfTile[tile];
    if (index < 0) continue;
    const plan = plans[index];
    usedTiles.push(tile);
    allocations += plan.blocks.length / FIELDS;
    if (busiest < 0 || plan.peak > highest) {
      highest = plan.peak;
      busiest = tile;
    }
    if (plan.peak > windowBytes) overWindow++;
  }
  let computePhases = 0;
  const exchangeTotals = phases.map((phase) => {
    if (!phase.transfers) {
      computePhases++;
      return null;
    }
    let count = 0;
    let bytes = 0;
    for (const [, size, pairs] of phase.transfers) {
      count += pairs.length / 2;
      bytes += size * pairs.length / 2;
    }
    return { count, bytes };
  });

  // ---- small helpers

  // 1234567 -> "1,234,567" (toLocaleString is far slower, and this is called for every row).
  const grouped = (n) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  const bytesText = (n) => grouped(n) + ' B';
  const hex = (n) => '0x' + n.toString(16);
  const percent = (part, whole) => (whole > 0 ? (100 * part / whole).toFixed(2) : '0.00') + '%';
  const shapeText = (shape) => '[' + shape.join(', ') + ']';
  const plural = (n, one, many) => grouped(n) + ' ' + (n === 1 ? one : many);
  const lastPhase = (from, until) => (until < from ? from : until);

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function svgElement(tag, attributes) {
    const node = document.createElementNS(SVG_NS, tag);
    for (const key in attributes) node.setAttribute(key, attributes[key]);
    return node;
  }

  // Ascending tiles as "0-7, 9".
  function rangesText(tiles) {
    const parts = [];
    for (let i = 0; i < tiles.length;) {
      let j = i;
      while (j + 1 < tiles.length && tiles[j + 1] === tiles[j] + 1) j++;
      parts.push(j > i ? tiles[i] + '-' + tiles[j] : String(tiles[i]));
      i = j + 1;
    }
    return parts.join(', ');
  }

  // Flat inclusive ranges [a, b, c, d] hold `tile` when a <= tile <= b or c <= tile <= d.
  function inRanges(ranges, tile) {
    for (let i = 0; i < ranges.length; i += 2) {
      if (tile >= ranges[i] && tile <= ranges[i + 1]) return true;
    }
    return false;
  }

  function viridis(share) {
    const x = Math.min(1, Math.max(0, share)) * (VIRIDIS.length - 1);
    const i = Math.min(VIRIDIS.length - 2, Math.floor(x));
    const f = x - i;
    const mix = (k) => Math.round(VIRIDIS[i][k] + (VIRIDIS[i + 1][k] - VIRIDIS[i][k]) * f);
    return 'rgb(' + mix(0) + ',' + mix(1) + ',' + mix(2) + ')';
  }

  // A power-of-two step that cuts [0, range] into at most about `parts` intervals.
  function powerOfTwoStep(range, parts) {
    let step = 1;
    while (step * parts < range) step *= 2;
    return step;
  }

  // A canvas of `box`'s size (measured by layOut) in device pixels, drawn in CSS pixels.
  function prepareCanvas(canvas, box) {
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.max(1, Math.round(box.width * ratio));
    canvas.height = Math.max(1, Math.round(box.height * ratio));
    const context = canvas.getContext('2d');
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.clearRect(0, 0, box.width, box.height);
    context.font = '11px "DejaVu Sans", Arial, sans-serif';
    return { context, width: box.width, height: box.height };
  }

  const planOf = (tile) => (tile >= 0 && tile < tileSlots && planOfTile[tile] >= 0 ? plans[planOfTile[tile]] : null);

  // The tensors each plan holds, made when a search first needs them.
  let planTensors = null;
  function tensorsOfPlan(index) {
    if (!planTensors) planTensors = plans.map(() => null);
    if (!planTensors[index]) {
      const set = new Set();
      const blocks = plans[index].blocks;
      for (let i = 0; i < blocks.length; i += FIELDS) set.add(blocks[i]);
      planTensors[index] = set;
    }
    return planTensors[index];
  }

  function tilesHolding(tensor) {
    return usedTiles.filter((tile) => tensorsOfPlan(planOfTile[tile]).has(tensor));
  }

  // ---- state

  const state = {
    open: -1,        // the tile whose plan is drawn
    cursor: -1,      // the tile the arrow keys point at
    phase: -1,       // the picked phase
    block: -1,       // the picked block of the open tile (index into its plan)
    matches: [],     // tensors the search finds
    matchSet: new Set(),
    matchedPlans: null,  // per plan: holds a found tensor
    toWindow: highest * 4 >= windowBytes,  // overview scale: the window, or the fullest tile
  };
  let ready = false;
  let overviewBars = 0;
  let overviewGeometry = null;
  let zoomGeometry = null;
  const overview = byId('overview');
  const zoom = byId('zoom');

  // ---- summary and fullest tiles

  function writeSummary() {
    const parts = [
      plural(tensors.length, 'tensor', 'tensors'),
      plural(data.operations, 'operation', 'operations'),
      plural(phases.length, 'phase', 'phases') + ' (' + grouped(computePhases) + ' compute, ' +
        grouped(phases.length - computePhases) + ' exchange)',
      plural(allocations, 'allocation', 'allocations') + ' on ' + grouped(usedTiles.length) + ' of ' +
        plural(data.tile_count, 'tile', 'tiles'),
      busiest < 0 ? 'no tile holds blocks'
        : 'highest peak ' + bytesText(highest) + ' on tile ' + busiest + ', ' + percent(highest, windowBytes) +
          ' of the ' + bytesText(windowBytes) + ' window',
    ];
    if (overWindow > 0) parts.push(plural(overWindow, 'tile', 'tiles') + ' over the window');
    byId('summary').textContent = parts.join(' \u00b7 ');
  }

  // Tiles grouped by peak, fullest first: the tiles nearest to the window.
  function writeFullest() {
    const byPeak = new Map();
    for (const tile of usedTiles) {
      const peak = planOf(tile).peak;
      if (!byPeak.has(peak)) byPeak.set(peak, []);
      byPeak.get(peak).push(tile);
    }
    const peaks = Array.from(byPeak.keys()).sort((a, b) => b - a).slice(0, 12);
    const list = byId('fullest-list');
    list.replaceChildren();
    for (const peak of peaks) {
      const tiles = byPeak.get(peak);
      const item = element('li');
      const button = element('button', peak > windowBytes ? 'over' : '');
      button.type = 'button';
      const where = tiles.length === 1 ? 'tile ' + tiles[0] : 'tiles ' + rangesText(tiles);
      button.textContent = bytesText(peak) + ' \u00b7 ' + percent(peak, windowBytes) + ' \u00b7 ' + where +
        (peak > windowBytes ? ' \u00b7 over the window' : '');
      button.dataset.tile = tiles[0];
      button.title = 'open tile ' + tiles[0];
      button.addEventListener('click', () => openTile(tiles[0], true));
      item.append(button);
      list.append(item);
    }
  }

  // ---- the overview: every tile's peak, and a close-up of the tiles around the cursor

  function scaleTop() {
    if (state.toWindow) return Math.max(windowBytes, highest, 1);
    const top = Math.max(highest, 1) * 1.125;
    const step = powerOfTwoStep(top, 6);
    return Math.ceil(top / step) * step;
  }

  function drawValueAxis(context, left, right, top, bottom, scale) {
    const step = powerOfTwoStep(scale, Math.max(2, Math.min(5, Math.floor((bottom - top) / 20))));
    context.strokeStyle = '#e2e2e2';
    context.fillStyle = '#444444';
    context.lineWidth = 1;
    context.textBaseline = 'middle';
    for (let value = 0; value <= scale; value += step) {
      const y = Math.round(bottom - (bottom - top) * value / scale) + 0.5;
      context.beginPath();
      context.moveTo(left, y);
      context.lineTo(right, y);
      context.stroke();
      context.textAlign = 'right';
      context.fillText((value / 1024).toFixed(value % 1024 === 0 ? 0 : 1) + ' KiB', left - 5, y);
      context.textAlign = 'left';
      context.fillText(percent(value, windowBytes), right + 5, y);
    }
  }

  function drawWindowLine(context, left, right, y) {
    context.save();
    context.strokeStyle = PEAK;
    context.lineWidth = 2;
    context.setLineDash([6, 4]);
    context.beginPath();
    context.moveTo(left, y);
    context.lineTo(right, y);
    context.stroke();
    context.restore();
    context.fillStyle = PEAK;
    context.textAlign = 'right';
    context.textBaseline = 'bottom';
    context.fillText('window ' + bytesText(windowBytes) + ' (' + hex(base) + ' to ' + hex(data.data_limit) + ')', right - 4, y - 2);
  }

  // Triangles under the plot: filled black at the open tile, outlined at the cursor.
  function drawMarker(context, x, y, filled) {
    context.beginPath();
    context.moveTo(x, y);
    context.lineTo(x - 5, y + 8);
    context.lineTo(x + 5, y + 8);
    context.closePath();
    context.lineWidth = 1.5;
    context.strokeStyle = '#000000';
    context.fillStyle = filled ? '#000000' : '#ffffff';
    context.fill();
    context.stroke();
  }

  // Bars for tiles `first` to `last` (inclusive) across [left, right]; with fewer than
  // one and a half pixels per tile, each pixel column shows the fullest of its tiles.
  // Returns the geometry the pointer and the markers need, and how many bars it drew.
  function drawBars(canvasBox, first, last, labelTiles) {
    const { context, width, height } = canvasBox;
    const left = BAR_MARGINS.left;
    const right = width - BAR_MARGINS.right;
    const top = 16;
    const bottom = height - 30;
    const scale = scaleTop();
    const count = last - first + 1;
    const slot = (right - left) / Math.max(count, 1);
    const yOf = (bytes) => bottom - (bottom - top) * Math.min(bytes, scale) / scale;
    drawValueAxis(context, left, right, top, bottom, scale);

    const geometry = { left, right, top, bottom, first, last, slot, columns: null };
    const matched = (tile) => state.matchedPlans !== null && state.matchedPlans[planOfTile[tile]];
    let bars = 0;
    const matchedXs = [];
    const bar = (x, barWidth, tile) => {
      const plan = planOf(tile);
      const y = yOf(plan.peak);
      context.fillStyle = viridis(plan.peak / windowBytes);
      context.fillRect(x, y, barWidth, bottom - y);
      if (barWidth >= 3) {
        context.fillStyle = '#000000';
        context.fillRect(x - 1, Math.round(yOf(plan.lower_bound)) - 1, barWidth + 2, 2);
      }
      if (matched(tile)) matchedXs.push([x, barWidth]);
      bars++;
    };
    if (slot >= 1.5) {
      const gap = slot >= 5 ? Math.min(2, slot * 0.2) : 0;
      for (let tile = first; tile <= last; tile++) {
        if (planOfTile[tile] < 0) continue;
        bar(left + (tile - first) * slot + gap / 2, slot - gap, tile);
      }
    } else {
      // One bar per pixel column, standing for the fullest tile among those it covers.
      const columns = Math.floor(right - left);
      geometry.columns = new Int32Array(columns).fill(-1);
      for (let column = 0; column < columns; column++) {
        const from = first + Math.floor(column * count / columns);
        const to = Math.max(from, first + Math.floor((column + 1) * count / columns) - 1);
        let fullest = -1;
        let anyMatch = false;
        for (let tile = from; tile <= to; tile++) {
          if (planOfTile[tile] < 0) continue;
          if (fullest < 0 || planOf(tile).peak > planOf(fullest).peak) fullest = tile;
          if (matched(tile)) anyMatch = true;
        }
        if (fullest < 0) continue;
        geometry.columns[column] = fullest;
        bar(left + column, 1, fullest);
        if (anyMatch && !matched(fullest)) matchedXs.push([left + column, 1]);
      }
    }
    // Tiles that hold a found tensor: a strip under the axis.
    context.fillStyle = MARK;
    for (const [x, barWidth] of matchedXs) context.fillRect(x, bottom + 2, Math.max(barWidth, 1), 4);

    if (state.toWindow || scale >= windowBytes) drawWindowLine(context, left, right, yOf(windowBytes));
    context.strokeStyle = '#333333';
    context.lineWidth = 1;
    context.beginPath();
    context.moveTo(left + 0.5, top);
    context.lineTo(left + 0.5, bottom + 0.5);
    context.lineTo(right, bottom + 0.5);
    context.stroke();

    // Tile numbers, spaced so that they do not collide.
    const every = Math.max(1, Math.ceil(labelTiles / (slot > 0 ? slot : 1)));
    const nice = [1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536];
    const labelStep = nice.find((n) => n >= every) || 65536;
    context.fillStyle = '#444444';
    context.textAlign = 'center';
    context.textBaseline = 'top';
    for (let tile = Math.ceil(first / labelStep) * labelStep; tile <= last; tile += labelStep) {
      context.fillText(String(tile), left + (tile - first + 0.5) * slot, bottom + 16);
    }
    geometry.bars = bars;
    return geometry;
  }

  // Where `tile` sits in a geometry, as an x in the canvas, or null when it is outside.
  function xOfTile(geometry, tile) {
    if (!geometry || tile < geometry.first || tile > geometry.last) return null;
    return geometry.left + (tile - geometry.first + 0.5) * geometry.slot;
  }

  function zoomRange() {
    const span = Math.min(tileSlots, 128);
    const centre = state.cursor >= 0 ? state.cursor : 0;
    const first = Math.max(0, Math.min(tileSlots - span, centre - Math.floor(span / 2)));
    return [first, first + span - 1];
  }

  function drawOverview() {
    const box = prepareCanvas(overview, sizes.overview);
    overviewGeometry = drawBars(box, 0, tileSlots - 1, 36);
    overviewBars = overviewGeometry.bars;
    // What the chart shows, for a reader or a test: one bar per tile, or per pixel column.
    overview.dataset.mode = overviewGeometry.columns ? 'column' : 'tile';
    overview.dataset.bars = String(overviewBars);
    overview.dataset.tiles = String(usedTiles.length);
    for (const [tile, filled] of [[state.cursor, false], [state.open, true]]) {
      const x = xOfTile(overviewGeometry, tile);
      if (x !== null) drawMarker(box.context, x, overviewGeometry.bottom + 7, filled);
    }
    if (zoom.hidden) {
      zoomGeometry = null;
    } else {
      const [first, last] = zoomRange();
      const zoomBox = prepareCanvas(zoom, sizes.zoom);
      zoomGeometry = drawBars(zoomBox, first, last, 30);
      zoom.dataset.first = String(first);
      zoom.dataset.last = String(last);
      zoom.dataset.bars = String(zoomGeometry.bars);
      for (const [tile, filled] of [[state.cursor, false], [state.open, true]]) {
        const x = xOfTile(zoomGeometry, tile);
        if (x !== null) drawMarker(zoomBox.context, x, zoomGeometry.bottom + 7, filled);
      }
      // The close-up's span, bracketed on the overview.
      const from = xOfTile(overviewGeometry, first) - overviewGeometry.slot / 2;
      const to = xOfTile(overviewGeometry, last) + overviewGeometry.slot / 2;
      box.context.fillStyle = 'rgba(0, 0, 0, 0.08)';
      box.context.fillRect(from, overviewGeometry.top, Math.max(2, to - from),
                           overviewGeometry.bottom - overviewGeometry.top);
    }
    const legend = byId('overview-legend');
    legend.replaceChildren();
    const swatch = (colour, label) => {
      const mark = element('span', 'swatch');
      mark.style.background = colour;
      legend.append(mark, document.createTextNode(label));
    };
    swatch(viridis(0.05), 'bar: peak, coloured by share of the window ');
    swatch(viridis(1), '(full) ');
    swatch('#000000', 'lower bound ');
    swatch(MARK, 'holds a found tensor');
    byId('scale-toggle').textContent = state.toWindow ? 'scale: whole window' : 'scale: fullest tile';
  }

  // The tile under the pointer at canvas x, or -1.
  function tileAt(geometry, x) {
    if (!geometry || x < geometry.left || x >= geometry.right) return -1;
    if (geometry.columns) {
      const column = Math.floor(x - geometry.left);
      return column < geometry.columns.length ? geometry.columns[column] : -1;
    }
    const tile = geometry.first + Math.floor((x - geometry.left) / geometry.slot);
    return tile <= geometry.last && planOfTile[tile] >= 0 ? tile : -1;
  }

  function describeTile(tile) {
    if (tile < 0) return '';
    const plan = planOf(tile);
    if (!plan) return 'tile ' + tile + ' holds no blocks';
    return 'tile ' + tile + ': peak ' + bytesText(plan.peak) + ' (' + percent(plan.peak, windowBytes) +
      ' of the window), lower bound ' + bytesText(plan.lower_bound) + ', ' +
      plural(plan.blocks.length / FIELDS, 'block', 'blocks');
  }

  function pointTile(canvas, geometry, event) {
    const box = canvas.getBoundingClientRect();
    return tileAt(geometry, event.clientX - box.left);
  }

  for (const [canvas, geometryOf] of [[overview, () => overviewGeometry], [zoom, () => zoomGeometry]]) {
    canvas.addEventListener('mousemove', (event) => {
      const tile = pointTile(canvas, geometryOf(), event);
      byId('cursor-info').textContent = tile >= 0 ? describeTile(tile) + ' \u00b7 click to open' : describeTile(state.cursor);
    });
    canvas.addEventListener('mouseleave', () => {
      byId('cursor-info').textContent = state.cursor >= 0 ? describeTile(state.cursor) : '';
    });
    canvas.addEventListener('click', (event) => {
      const tile = pointTile(canvas, geometryOf(), event);
      if (tile >= 0) openTile(tile, true);
    });
  }

  byId('scale-toggle').addEventListener('click', () => {
    state.toWindow = !state.toWindow;
    drawOverview();
  });

  // ---- the phase list

  const phaseRows = [];
  function buildPhaseList() {
    const list = byId('phases');
    const fragment = document.createDocumentFragment();
    phases.forEach((phase, p) => {
      const row = element('li', phase.transfers ? 'exchange' : 'compute');
      row.dataset.phase = String(p);
      row.append(element('span', 'index', phase.transfers ? p + 'x' : String(p)));
      let what;
      if (phase.transfers) {
        const totals = exchangeTotals[p];
        what = 'exchange \u00b7 ' + plural(totals.count, 'transfer', 'transfers') + ', ' + bytesText(totals.bytes);
      } else {
        const keys = [];
        for (const [key] of phase.kernels) if (!keys.includes(key)) keys.push(key);
        what = phase.op + ' \u00b7 ' + keys.join(' / ');
      }
      row.append(element('span', 'what', what), element('span', 'mine'));
      phaseRows.push(row);
      fragment.append(row);
    });
    list.append(fragment);
    list.addEventListener('click', (event) => {
      const row = event.target.closest('li');
      if (row) selectPhase(Number(row.dataset.phase), true);
    });
  }

  // What the open tile does in phase p: runs its kernel, or sends and receives.
  function tileWork(p, tile) {
    const phase = phases[p];
    if (!phase.transfers) {
      for (const [, role, ranges] of phase.kernels) {
        if (inRanges(ranges, tile)) return { active: true, text: role === 'body' ? 'runs' : 'runs (' + role + ')' };
      }
      return { active: false, text: '' };
    }
    let sends = 0, sent = 0, receives = 0, received = 0;
    for (const [, size, pairs] of phase.transfers) {
      for (let i = 0; i < pairs.length; i += 2) {
        if (pairs[i] === tile) { sends++; sent += size; }
        if (pairs[i + 1] === tile) { receives++; received += size; }
      }
    }
    const parts = [];
    if (sends) parts.push('sends ' + sends + ' (' + bytesText(sent) + ')');
    if (receives) parts.push('receives ' + receives + ' (' + bytesText(received) + ')');
    return { active: parts.length > 0, text: parts.join(', ') };
  }

  function updatePhaseRows() {
    phaseRows.forEach((row, p) => {
      const work = state.open >= 0 ? tileWork(p, state.open) : { active: true, text: '' };
      row.classList.toggle('idle', !work.active);
      row.lastChild.textContent = work.text;
    });
  }

  function phaseText(p) {
    const phase = phases[p];
    if (phase.transfers) {
      const totals = exchangeTotals[p];
      return 'phase ' + p + ': exchange, ' + plural(totals.count, 'transfer', 'transfers') + ', ' + bytesText(totals.bytes);
    }
    const tiles = [];
    const keys = [];
    for (const [key, role, ranges] of phase.kernels) {
      keys.push(key + ', ' + role);
      for (let i = 0; i < ranges.length; i += 2) tiles.push(ranges[i] === ranges[i + 1] ? String(ranges[i]) : ranges[i] + '-' + ranges[i + 1]);
    }
    return 'phase ' + p + ': compute ' + phase.op + ' (' + keys.join('; ') + ') on tiles ' + tiles.join(', ');
  }

  // Blocks of the open tile live in phase p, and their bytes.
  function liveAt(p) {
    const plan = planOf(state.open);
    let count = 0, bytes = 0;
    if (plan) {
      const blocks = plan.blocks;
      for (let i = 0; i < blocks.length; i += FIELDS) {
        if (blocks[i + 3] <= p && p <= lastPhase(blocks[i + 3], blocks[i + 4])) { count++; bytes += blocks[i + 2]; }
      }
    }
    return { count, bytes };
  }

  function writePhaseInfo() {
    const lines = [];
    if (state.phase >= 0) {
      let line = phaseText(state.phase);
      if (state.open >= 0) {
        const live = liveAt(state.phase);
        const work = tileWork(state.phase, state.open);
        line += ' \u00b7 tile ' + state.open + (work.text ? ' ' + work.text : ' idle') + ', ' +
          plural(live.count, 'block', 'blocks') + ' live (' + bytesText(live.bytes) + ')';
      }
      lines.push(line);
    }
    if (state.block >= 0) {
      const block = blockAt(state.block);
      lines.push('block ' + tensors[block.tensor][0] + ': ' + bytesText(block.size) + ' at ' + hex(block.address) +
        ', phases ' + block.from + ' to ' + block.until);
    }
    const info = byId('phase-info');
    info.replaceChildren();
    lines.forEach((line, i) => {
      if (i > 0) info.append(element('br'));
      info.append(document.createTextNode(line));
    });
    if (!lines.length) {
      info.textContent = 'Hover a block for its tensor; pick a phase to mark it in the plan, or a block to mark its phases.';
    }
  }

  // Scrolls the phase list, and only the list, so that `row` shows.
  function showRow(row) {
    const list = byId('phases');
    if (row.offsetTop < list.scrollTop) list.scrollTop = row.offsetTop;
    else if (row.offsetTop + row.offsetHeight > list.scrollTop + list.clientHeight) {
      list.scrollTop = row.offsetTop + row.offsetHeight - list.clientHeight;
    }
  }

  function selectPhase(p, toggle) {
    state.phase = toggle && state.phase === p ? -1 : p;
    phaseRows.forEach((row, i) => row.classList.toggle('selected', i === state.phase));
    if (state.phase >= 0) showRow(phaseRows[state.phase]);
    applyMarks();
    writePhaseInfo();
  }

  // ---- the memory plan of the open tile

  function blockAt(index) {
    const blocks = planOf(state.open).blocks;
    const i = index * FIELDS;
    return { tensor: blocks[i], address: blocks[i + 1], size: blocks[i + 2], from: blocks[i + 3], until: blocks[i + 4] };
  }

  let planGeometry = null;
  let blockRects = [];   // the open tile's blocks, by index in its plan
  let blockLabels = [];  // their labels, null where none fits

  function drawPlan() {
    const svg = byId('plan');
    svg.replaceChildren();
    planGeometry = null;
    blockRects = [];
    blockLabels = [];
    const plan = planOf(state.open);
    if (!plan) {
      byId('plan-title').textContent = 'Memory plan';
      byId('plan-sub').textContent = usedTiles.length ? 'Open a tile to draw its plan.' : 'No tile holds blocks.';
      svg.dataset.tile = '';
      svg.dataset.blocks = '0';
      return;
    }
    const tile = state.open;
    const count = plan.blocks.length / FIELDS;
    byId('plan-title').textContent = 'Memory plan of tile ' + tile;
    byId('plan-sub').textContent = plural(count, 'block', 'blocks') + ' \u00b7 peak ' + bytesText(plan.peak) + ' (' +
      percent(plan.peak, windowBytes) + ' of the window) \u00b7 lower bound ' + bytesText(plan.lower_bound) +
      ' \u00b7 phases across (x: exchange), addresses up from ' + hex(base);

    const width = Math.max(400, sizes.plan.width);
    const height = sizes.plan.height;
    svg.setAttribute('viewBox', '0 0 ' + width + ' ' + height);
    const left = 86, right = width - 12, top = 10, bottom = height - 38;
    const plotWidth = right - left, plotHeight = bottom - top;
    const columns = phases.length + 1;  // the last column is the end of the program
    const columnWidth = plotWidth / columns;
    const tallest = Math.max(plan.peak, plan.lower_bound, 1);
    const step = powerOfTwoStep(tallest + tallest / 8, 8);
    const scale = Math.ceil((tallest + tallest / 8) / step) * step;
    const yOf = (offset) => bottom - plotHeight * offset / scale;
    planGeometry = { left, right, top, bottom, columnWidth, yOf };

    const bands = svgElement('g', { fill: '#f3f0e8' });
    phases.forEach((phase, p) => {
      if (phase.transfers) {
        bands.append(svgElement('rect', { x: left + columnWidth * p, y: top, width: columnWidth, height: plotHeight }));
      }
    });
    const grid = svgElement('g', { stroke: '#dddddd' });
    const addresses = svgElement('g', { 'text-anchor': 'end', fill: '#333333' });
    for (let value = 0; value <= scale; value += step) {
      const y = yOf(value);
      grid.append(svgElement('line', { x1: left, y1: y, x2: right, y2: y }));
      const label = svgElement('text', { x: left - 6, y: y + 4 });
      label.textContent = hex(base + value);
      addresses.append(label);
    }
    const phaseLabels = svgElement('g', { 'text-anchor': 'middle', fill: '#333333' });
    const every = Math.max(1, Math.ceil(34 / columnWidth));
    for (let p = 0; p < columns; p += every) {
      const label = svgElement('text', { x: left + columnWidth * (p + 0.5), y: bottom + 16 });
      label.textContent = p + (p < phases.length && phases[p].transfers ? 'x' : '');
      phaseLabels.append(label);
    }
    const axisTitle = svgElement('text', { x: left + plotWidth / 2, y: height - 4 });
    axisTitle.textContent = 'phase (the last column is the end of the program, where outputs stay live)';
    phaseLabels.append(axisTitle);

    const blockGroup = svgElement('g', {});
    const labelGroup = svgElement('g', { 'text-anchor': 'middle' });
    const blocks = plan.blocks;
    for (let index = 0; index < count; index++) {
      const i = index * FIELDS;
      const tensor = blocks[i], address = blocks[i + 1], size = blocks[i + 2], from = blocks[i + 3], until = blocks[i + 4];
      const last = lastPhase(from, until);
      const x = left + columnWidth * from;
      const w = columnWidth * (last - from + 1);
      const y = yOf(address - base + size);
      const h = Math.max(1, yOf(address - base) - y);
      const rect = svgElement('rect', {
        class: 'block', x: x, y: y, width: w, height: h, fill: FILLS[tensor % FILLS.length],
        'data-index': index, 'data-tensor': tensor, 'data-address': address, 'data-size': size,
        'data-from': from, 'data-until': until,
      });
      if (w > 4 && h > 4) {
        rect.setAttribute('stroke', '#ffffff');
        rect.setAttribute('stroke-width', '1');
      }
      blockGroup.append(rect);
      blockRects.push(rect);
      blockLabels.push(null);
      const name = tensors[tensor][0];
      if (h >= 14) {
        const label = fittingLabel(name, w);
        if (label) {
          const text = svgElement('text', { x: x + w / 2, y: y + h / 2 + 4, fill: LABEL_INK[tensor % FILLS.length] });
          text.textContent = label;
          labelGroup.append(text);
          blockLabels[index] = text;
        }
      }
    }
    const marks = svgElement('g', { id: 'plan-marks' });
    const lines = svgElement('g', {});
    const line = (bytes, colour, text, atRight, offset) => {
      const y = yOf(bytes);
      lines.append(svgElement('line', {
        x1: left, y1: y, x2: right, y2: y, stroke: colour, 'stroke-width': 2,
        'stroke-dasharray': '6 6', 'stroke-dashoffset': offset,
      }));
      const label = svgElement('text', {
        x: atRight ? right - 4 : left + 4, y: y - 5, fill: colour, 'font-weight': 'bold',
        'text-anchor': atRight ? 'end' : 'start',
      });
      label.textContent = text;
      lines.append(label);
    };
    line(plan.lower_bound, BOUND, 'lower bound ' + bytesText(plan.lower_bound), false, 0);
    line(plan.peak, PEAK, 'peak ' + bytesText(plan.peak), true, 6);
    const frame = svgElement('path', {
      d: 'M' + left + ' ' + top + 'V' + bottom + 'H' + right, fill: 'none', stroke: '#333333',
    });
    svg.append(bands, grid, addresses, phaseLabels, blockGroup, labelGroup, marks, lines, frame);
    svg.dataset.tile = String(tile);
    svg.dataset.blocks = String(blockGroup.childElementCount);
    applyMarks();
  }

  // The whole name where it fits, else as much as fits followed by "...", else nothing.
  function fittingLabel(name, width) {
    const fits = (characters) => CHAR_WIDTH * characters + 6 <= width;
    if (fits(name.length)) return name;
    let keep = name.length;
    while (keep > 0 && !fits(keep + 3)) keep--;
    return keep >= 3 ? name.slice(0, keep) + '...' : '';
  }

  // Found tensors, the picked phase and the picked block, on the plan and the phase list.
  function applyMarks() {
    const marks = byId('plan-marks');
    if (marks) marks.replaceChildren();
    const searching = state.matchSet.size > 0;
    const blocks = state.open >= 0 ? planOf(state.open).blocks : [];
    blockRects.forEach((rect, index) => {
      const i = index * FIELDS;
      const match = state.matchSet.has(blocks[i]);
      const outsidePhase = state.phase >= 0 && (state.phase < blocks[i + 3] || state.phase > lastPhase(blocks[i + 3], blocks[i + 4]));
      const dim = (searching && !match) || outsidePhase;
      rect.classList.toggle('match', match);
      rect.classList.toggle('dim', dim);
      rect.classList.toggle('selected', index === state.block);
      // A faded block's label turns black: white would vanish on the paler fill.
      if (blockLabels[index]) blockLabels[index].classList.toggle('dim', dim);
    });
    if (planGeometry && marks) {
      const g = planGeometry;
      if (state.phase >= 0) {
        marks.append(svgElement('rect', {
          class: 'phase-mark', 'data-phase': state.phase, x: g.left + g.columnWidth * state.phase, y: g.top,
          width: Math.max(g.columnWidth, 2), height: g.bottom - g.top,
        }));
      }
      if (state.block >= 0) {
        const block = blockAt(state.block);
        const last = lastPhase(block.from, block.until);
        marks.append(svgElement('rect', {
          class: 'block-span', x: g.left + g.columnWidth * block.from, y: g.bottom + 1,
          width: g.columnWidth * (last - block.from + 1), height: 3,
        }));
      }
    }
    let first = null;
    phaseRows.forEach((row, p) => {
      let inBlock = false;
      if (state.block >= 0) {
        const block = blockAt(state.block);
        inBlock = p >= block.from && p <= lastPhase(block.from, block.until);
      }
      row.classList.toggle('in-block', inBlock);
      if (inBlock && first === null) first = row;
    });
    return first;
  }

  function selectBlock(index) {
    state.block = state.block === index ? -1 : index;
    const first = applyMarks();
    if (first) showRow(first);
    writePhaseInfo();
  }

  // ---- opening tiles and moving the cursor

  function setCursor(tile) {
    state.cursor = tile;
    byId('cursor-info').textContent = tile >= 0 ? describeTile(tile) : '';
    drawOverview();
  }

  function openTile(tile, moveCursor) {
    if (!planOf(tile)) {
      byId('cursor-info').textContent = 'tile ' + tile + ' holds no blocks (tiles ' + rangesText(usedTiles) + ' do)';
      return false;
    }
    state.open = tile;
    state.block = -1;
    if (moveCursor) state.cursor = tile;
    hideTooltip();
    drawPlan();
    updatePhaseRows();
    writePhaseInfo();
    writeSearchResults();
    setCursor(state.cursor);
    byId('tile-input').value = '';
    return true;
  }

  // The next tile with blocks from the cursor in `direction` (+1 or -1), `steps` times.
  function moveCursor(direction, steps) {
    if (!usedTiles.length) return;
    let position = usedTiles.indexOf(state.cursor);
    if (position < 0) position = 0;
    position = Math.max(0, Math.min(usedTiles.length - 1, position + direction * steps));
    setCursor(usedTiles[position]);
  }

  function openFromInput() {
    const text = byId('tile-input').value.trim();
    if (!/^[0-9]+$/.test(text)) {
      byId('cursor-info').textContent = 'type a tile number from 0 to ' + (tileSlots - 1);
      return;
    }
    const tile = Number(text);
    if (tile >= tileSlots) {
      byId('cursor-info').textContent = 'no tile ' + text + ': tiles are numbered 0 to ' + (tileSlots - 1);
      return;
    }
    if (openTile(tile, true)) byId('tile-input').blur();
  }

  byId('tile-open').addEventListener('click', openFromInput);
  byId('tile-input').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      openFromInput();
    } else if (event.key === 'Escape') {
      byId('tile-input').value = '';
      byId('tile-input').blur();
    }
  });

  // ---- the tensor search

  function runSearch() {
    const query = byId('search').value.trim();
    state.matches = [];
    if (query) {
      const lower = query.toLowerCase();
      const exact = [];
      const partial = [];
      tensors.forEach((tensor, id) => {
        if (tensor[0] === query) exact.push(id);
        else if (tensor[0].toLowerCase().includes(lower)) partial.push(id);
      });
      state.matches = exact.length ? exact : partial;
    }
    state.matchSet = new Set(state.matches);
    state.matchedPlans = state.matches.length
      ? plans.map((plan, index) => state.matches.some((tensor) => tensorsOfPlan(index).has(tensor)))
      : null;
    writeSearchResults();
    applyMarks();
    drawOverview();
  }

  const SHOWN_MATCHES = 50;
  function writeSearchResults() {
    const results = byId('search-results');
    results.replaceChildren();
    const query = byId('search').value.trim();
    const count = byId('search-count');
    if (!query) {
      count.textContent = '';
      return;
    }
    count.textContent = state.matches.length
      ? plural(state.matches.length, 'tensor matches', 'tensors match') +
        (state.matches.length > SHOWN_MATCHES ? ' (the first ' + SHOWN_MATCHES + ' listed)' : '')
      : 'no tensor matches';
    if (!state.matches.length) {
      return;
    }
    const onOpen = state.open >= 0 ? tensorsOfPlan(planOfTile[state.open]) : new Set();
    const list = element('ul');
    for (const tensor of state.matches.slice(0, SHOWN_MATCHES)) {
      const [name, kind, shape] = tensors[tensor];
      const tiles = tilesHolding(tensor);
      const item = element('li');
      item.dataset.tensor = String(tensor);
      item.dataset.tiles = rangesText(tiles);
      const head = element('div', 'head');
      head.append(element('span', 'name', name));
      if (tiles.length) {
        const target = tiles.includes(state.open) ? state.open : tiles[0];
        const here = onOpen.has(tensor);
        const button = element('button', '', here ? 'on tile ' + state.open : 'open tile ' + target);
        button.type = 'button';
        button.disabled = here;
        button.addEventListener('click', () => openTile(target, true));
        head.append(button);
      }
      item.append(head, element('div', 'where', kind + ' ' + shapeText(shape) + ' \u00b7 '));
      item.lastChild.append(element('span', 'tiles',
        tiles.length ? (tiles.length === 1 ? 'tile ' : 'tiles ') + rangesText(tiles) : 'on no tile'));
      list.append(item);
    }
    results.append(list);
  }

  byId('search').addEventListener('input', runSearch);
  byId('search').addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      byId('search').value = '';
      runSearch();
      byId('search').blur();
    }
  });

  // ---- the tooltip

  const tooltip = byId('tooltip');
  function showTooltip(rect, event) {
    const block = blockAt(Number(rect.dataset.index));
    const [name, kind, shape] = tensors[block.tensor];
    tooltip.replaceChildren(
      element('div', 'name', name),
      element('div', '', kind + ' ' + shapeText(shape)),
      element('div', '', bytesText(block.size) + ' at ' + hex(block.address) + ' to ' + hex(block.address + block.size)),
      element('div', '', 'live in phases ' + block.from + ' to ' + block.until));
    tooltip.hidden = false;
    const margin = 14;
    const box = tooltip.getBoundingClientRect();
    let x = event.clientX + margin;
    let y = event.clientY + margin;
    if (x + box.width > window.innerWidth - 4) x = Math.max(4, event.clientX - margin - box.width);
    if (y + box.height > window.innerHeight - 4) y = Math.max(4, event.clientY - margin - box.height);
    tooltip.style.left = x + 'px';
    tooltip.style.top = y + 'px';
  }
  function hideTooltip() {
    tooltip.hidden = true;
  }

  const planSvg = byId('plan');
  planSvg.addEventListener('mousemove', (event) => {
    const rect = event.target.closest('rect.block');
    if (rect) showTooltip(rect, event);
    else hideTooltip();
  });
  planSvg.addEventListener('mouseleave', hideTooltip);
  planSvg.addEventListener('click', (event) => {
    const rect = event.target.closest('rect.block');
    if (rect) {
      selectBlock(Number(rect.dataset.index));
      return;
    }
    // A click on the plot outside the blocks picks the phase of its column.
    if (!planGeometry) return;
    const point = planSvg.createSVGPoint();
    point.x = event.clientX;
    point.y = event.clientY;
    const local = point.matrixTransform(planSvg.getScreenCTM().inverse());
    const p = Math.floor((local.x - planGeometry.left) / planGeometry.columnWidth);
    if (p >= 0 && p < phases.length && local.y >= planGeometry.top && local.y <= planGeometry.bottom) selectPhase(p, true);
  });

  // ---- the keyboard

  document.addEventListener('keydown', (event) => {
    if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
    const target = event.target;
    const tag = target.tagName;
    if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return;
    if (target.closest && target.closest('#phases')) {
      if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault();
        const next = state.phase < 0 ? 0 : state.phase + (event.key === 'ArrowDown' ? 1 : -1);
        if (next >= 0 && next < phases.length) selectPhase(next, false);
        return;
      }
    }
    const steps = { ArrowLeft: [-1, 1], ArrowRight: [1, 1], PageUp: [-1, 64], PageDown: [1, 64],
                    Home: [-1, tileSlots], End: [1, tileSlots] }[event.key];
    if (steps) {
      event.preventDefault();
      moveCursor(steps[0], steps[1]);
      return;
    }
    if (event.key === 'Enter' && tag !== 'BUTTON') {
      event.preventDefault();
      if (state.cursor >= 0) openTile(state.cursor, false);
      return;
    }
    if (event.key === 'Escape') {
      hideTooltip();
      if (state.block >= 0) selectBlock(state.block);
      else if (state.phase >= 0) selectPhase(state.phase, true);
      return;
    }
    if (event.key === '/') {
      event.preventDefault();
      byId('search').focus();
      return;
    }
    if (/^[0-9]$/.test(event.key)) {
      // Typing a number anywhere goes to the tile field; Enter there opens the tile.
      event.preventDefault();
      const input = byId('tile-input');
      input.value = event.key;
      input.focus();
    }
  });

  // The plan and the phase list reach down to the bottom of the window.
  const room = (node) => Math.round(window.innerHeight - node.getBoundingClientRect().top - window.scrollY - 16);

  // Sizes every drawing takes from its box, measured once here (and again on a resize)
  // rather than on every redraw, which would make the browser lay out the page each time.
  const sizes = { overview: null, zoom: null, plan: null };
  function layOut() {
    const measure = (node) => {
      const box = node.getBoundingClientRect();
      return { width: box.width, height: box.height };
    };
    sizes.overview = measure(overview);
    // Bars thinner than a few pixels are hard to hit: a close-up shows one bar per tile.
    const plotWidth = sizes.overview.width - BAR_MARGINS.left - BAR_MARGINS.right;
    zoom.hidden = plotWidth / Math.max(tileSlots, 1) >= 5;
    sizes.zoom = measure(zoom);
    const plan = byId('plan');
    plan.style.height = Math.min(PLAN_HEIGHT.most, Math.max(PLAN_HEIGHT.least, room(plan))) + 'px';
    sizes.plan = measure(plan);
    // The column of search results and phases: the phase list takes what the rest leaves.
    const column = byId('phases-section');
    column.style.height = Math.max(320, room(column)) + 'px';
  }

  let resizePending = false;
  window.addEventListener('resize', () => {
    if (resizePending) return;
    resizePending = true;
    requestAnimationFrame(() => {
      resizePending = false;
      layOut();
      drawOverview();
      drawPlan();
    });
  });

  // ---- what the page tells a test or a curious reader (read-only)

  // The middle of `tile`'s bar in window coordinates, where a click opens that tile.
  function clientPoint(canvas, geometry, tile) {
    const x = xOfTile(geometry, tile);
    if (x === null || tileAt(geometry, x) !== tile) return null;
    const box = canvas.getBoundingClientRect();
    return { x: box.left + x, y: box.top + (geometry.top + geometry.bottom) / 2 };
  }

  window.report = Object.freeze(Object.defineProperties({}, {
    ready: { get: () => ready },
    openTile: { get: () => state.open },
    cursorTile: { get: () => state.cursor },
    pickedPhase: { get: () => state.phase },
    pickedBlock: { get: () => state.block },
    tilesWithBlocks: { value: usedTiles.length },
    allocations: { value: allocations },
    plans: { value: plans.length },
    overviewBars: { get: () => overviewBars },
    // The middle of a tile's bar in window coordinates, on the close-up where it shows
    // the tile; null when no bar stands for the tile alone.
    barCenter: {
      value: (tile) => (zoomGeometry && clientPoint(zoom, zoomGeometry, tile)) || clientPoint(overview, overviewGeometry, tile),
    },
  }));

  // ---- first drawing

  writeSummary();
  writeFullest();
  buildPhaseList();
  layOut();
  if (busiest >= 0) openTile(busiest, true);
  else {
    drawOverview();
    drawPlan();
  }
  writePhaseInfo();
  ready = true;
  document.body.dataset.ready = 'true';
})();
