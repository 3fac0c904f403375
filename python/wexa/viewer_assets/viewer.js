// The interactive view of a fitted model. Every string that comes from the
// data goes into the page through textContent or an attribute value, never
// through markup, so names with angle brackets or quotes stay plain text.
(function () {
  "use strict";
  var started = performance.now();
  var data = JSON.parse(document.getElementById("wexa-data").textContent);
  var NS = "http://www.w3.org/2000/svg";
  var PALETTE = ["#c0392b", "#2e6fbd", "#27ae60", "#8e44ad", "#e67e22", "#16a085", "#f1c40f", "#d81b60"];
  var NEUTRAL = "#555555";
  // Room at the plot's edge for the outermost nodes' labels, and in ordered
  // models for their self-connection loops.
  var W = 820, H = 640, PAD = data.ordered ? 60 : 36;
  var LINES_SHOWN = 30;
  var MAX_TIP_COLUMNS = 12;

  var units = data.units, nUnits = units.n, dims = data.dims, nDims = dims.length;
  var codes = data.codes, conn = data.connections, nConn = conn.from.length;
  var state = {
    x: 0, y: nDims > 1 ? 1 : -1, group: data.start.group, a: data.start.a, b: data.start.b,
    hidden: {}, threshold: 0, unit: -1, zoom: false, edge: -1
  };
  var svg = byId("plot"), layers = {
    axes: byId("axes"), edges: byId("edges"), points: byId("points"), means: byId("means"), nodes: byId("nodes")
  };
  var pointEls = [], place = null, linesByConnection = null, loops = [];

  function byId(id) { return document.getElementById(id); }

  function svgEl(name, attrs, parent) {
    var e = document.createElementNS(NS, name);
    for (var k in attrs) { e.setAttribute(k, attrs[k]); }
    if (parent) { parent.appendChild(e); }
    return e;
  }

  function htmlEl(name, text, parent, cls) {
    var e = document.createElement(name);
    if (text !== undefined && text !== null) { e.textContent = String(text); }
    if (cls) { e.className = cls; }
    if (parent) { parent.appendChild(e); }
    return e;
  }

  // JSON has no NaN: a missing number arrives as null, which isFinite takes for 0.
  function real(v) { return typeof v === "number" && isFinite(v); }

  function clear(e) { while (e.firstChild) { e.removeChild(e.firstChild); } }

  function fmt(v) {
    if (!real(v)) { return "n/a"; }
    var s = Number(v).toFixed(3);
    return s === "-0.000" ? "0.000" : s;
  }

  // The static plot's colours: each column carries its own, by level.
  function colourOf(level) {
    var col = groupColumn(), colours = col && col.colours && col.colours.length ? col.colours : PALETTE;
    return colours[level % colours.length];
  }

  function coord(dim, i) { return dim < 0 ? 0 : data.points[dim][i]; }

  function nodeCoord(dim, c) { return dim < 0 ? 0 : data.nodes[dim][c]; }

  function group() { return state.group < 0 ? null : data.groups[state.group]; }

  function groupColumn() { var g = group(); return g ? units.columns[g.column] : null; }

  function levelOf(i) { var c = groupColumn(); return c ? c.codes[i] : -1; }

  function unitKey(i) {
    return units.key.map(function (c) { var col = units.columns[c]; return col.levels[col.codes[i]]; }).join(" / ");
  }

  function connectionLabel(k) {
    return codes[conn.from[k]] + (data.ordered ? " \u2192 " : " \u2013 ") + codes[conn.to[k]];
  }

  // ---- scale: data coordinates to pixels, equal units on both axes ----
  function fitScale() {
    var x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity;
    function take(x, y) {
      if (!real(x) || !real(y)) { return; }
      if (x < x0) { x0 = x; } if (x > x1) { x1 = x; }
      if (y < y0) { y0 = y; } if (y > y1) { y1 = y; }
    }
    for (var i = 0; i < nUnits; i++) { take(coord(state.x, i), coord(state.y, i)); }
    if (!state.zoom) {
      for (var c = 0; c < codes.length; c++) { take(nodeCoord(state.x, c), nodeCoord(state.y, c)); }
    }
    if (!isFinite(x0)) { x0 = -1; x1 = 1; y0 = -1; y1 = 1; }
    var span = Math.max(x1 - x0, y1 - y0, 1e-9);
    var s = Math.min((W - 2 * PAD) / Math.max(x1 - x0, span * 1e-3), (H - 2 * PAD) / Math.max(y1 - y0, span * 1e-3));
    var cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    place = {
      x: function (v) { return W / 2 + (v - cx) * s; },
      y: function (v) { return H / 2 - (v - cy) * s; },
      s: s
    };
  }

  // ---- drawing ----
  function drawAxes() {
    clear(layers.axes);
    svgEl("line", {"class": "axis", x1: 0, x2: W, y1: place.y(0), y2: place.y(0)}, layers.axes);
    svgEl("line", {"class": "axis", x1: place.x(0), x2: place.x(0), y1: 0, y2: H}, layers.axes);
    var xl = svgEl("text", {"class": "axis-label", x: W - 8, y: H - 8, "text-anchor": "end"}, layers.axes);
    xl.textContent = "x: " + dimLabel(state.x);
    var yl = svgEl("text", {"class": "axis-label", x: 8, y: 16}, layers.axes);
    yl.textContent = "y: " + dimLabel(state.y);
  }

  function dimLabel(d, short) {
    if (d < 0) { return "(none)"; }
    var share = dims[d].share;
    if (share === null) { return dims[d].name; }
    return dims[d].name + " (" + (100 * share).toFixed(1) + (short ? " %)" : " % of the variance)");
  }

  function makePoints() {
    var fragment = document.createDocumentFragment();
    for (var i = 0; i < nUnits; i++) {
      var c = document.createElementNS(NS, "circle");
      c.setAttribute("class", "pt");
      c.setAttribute("r", "3.5");
      c.setAttribute("data-kind", "point");
      c.setAttribute("data-i", String(i));
      pointEls.push(c);
      fragment.appendChild(c);
    }
    layers.points.appendChild(fragment);
  }

  function positionPoints() {
    for (var i = 0; i < nUnits; i++) {
      var x = coord(state.x, i), y = coord(state.y, i), e = pointEls[i];
      var ok = real(x) && real(y);
      e.setAttribute("cx", ok ? place.x(x).toFixed(1) : "-100");
      e.setAttribute("cy", ok ? place.y(y).toFixed(1) : "-100");
    }
  }

  function colourPoints() {
    for (var i = 0; i < nUnits; i++) {
      var level = levelOf(i), e = pointEls[i];
      e.setAttribute("fill", level < 0 ? NEUTRAL : colourOf(level));
      e.setAttribute("data-level", String(level));
      e.style.display = level >= 0 && state.hidden[level] ? "none" : "";
    }
  }

  function edgeWeights() {
    var g = group();
    var a = state.a < 0 || !g ? data.overall : g.means[state.a];
    var b = state.b < 0 || !g ? null : g.means[state.b];
    var out = new Array(nConn);
    for (var k = 0; k < nConn; k++) { out[k] = b ? a[k] - b[k] : a[k]; }
    return {values: out, difference: b !== null};
  }

  function edgeColour(value, difference) {
    if (state.a < 0 || !group()) { return NEUTRAL; }
    if (difference && value < 0) { return colourOf(state.b); }
    return colourOf(state.a);
  }

  function nodeRadius(strength, most) { return 5 + 7 * (most > 0 ? strength / most : 0); }

  function drawEdges() {
    clear(layers.edges);
    var w = edgeWeights(), top = 0, k;
    for (k = 0; k < nConn; k++) {
      if (real(w.values[k])) { top = Math.max(top, Math.abs(w.values[k])); }
    }
    var order = [];
    for (k = 0; k < nConn; k++) { order.push(k); }
    order.sort(function (p, q) { return Math.abs(w.values[p]) - Math.abs(w.values[q]) || p - q; });
    var strength = new Array(codes.length).fill(0), shown = [];
    if (top > 0) {
      order.forEach(function (k) {
        var from = conn.from[k], to = conn.to[k], m = Math.abs(w.values[k]) / top;
        if (!(m > 0) || m < state.threshold || (from === to && !data.ordered)) { return; }
        if (![from, to].every(function (c) { return real(nodeCoord(state.x, c)) && real(nodeCoord(state.y, c)); })) {
          return;
        }
        strength[from] += m; strength[to] += m;
        shown.push({k: k, m: m});
      });
    }
    // Node sizes are known before any edge is drawn, so that arrowheads
    // and loops can meet the node's edge.
    var most = Math.max.apply(null, strength.concat([0]));
    var centre = nodeCentre();
    loops = [];
    shown.forEach(function (edge) {
      var k = edge.k, m = edge.m, from = conn.from[k], to = conn.to[k];
      var x1 = place.x(nodeCoord(state.x, from)), y1 = place.y(nodeCoord(state.y, from));
      var x2 = place.x(nodeCoord(state.x, to)), y2 = place.y(nodeCoord(state.y, to));
      var width = 1.5 + 10 * m;
      var attrs = {
        "class": "edge" + (k === state.edge ? " chosen" : ""), stroke: edgeColour(w.values[k], w.difference),
        "stroke-width": width.toFixed(2), "stroke-opacity": (0.3 + 0.6 * m).toFixed(2),
        "data-kind": "edge", "data-k": String(k)
      };
      if (from === to) {
        drawLoop(attrs, x1, y1, nodeRadius(strength[from], most), width, centre);
      } else if (data.ordered) {
        drawArc(attrs, x1, y1, x2, y2, nodeRadius(strength[from], most), nodeRadius(strength[to], most), width);
      } else {
        attrs.x1 = x1.toFixed(1); attrs.y1 = y1.toFixed(1); attrs.x2 = x2.toFixed(1); attrs.y2 = y2.toFixed(1);
        svgEl("line", attrs, layers.edges);
      }
    });
    drawNodes(strength);
  }

  function nodeCentre() {
    var sx = 0, sy = 0, n = 0;
    codes.forEach(function (code, c) {
      var x = nodeCoord(state.x, c), y = nodeCoord(state.y, c);
      if (real(x) && real(y)) { sx += place.x(x); sy += place.y(y); n++; }
    });
    return n ? {x: sx / n, y: sy / n} : {x: W / 2, y: H / 2};
  }

  // A -> B bows to one side of the line from A to B and B -> A to the
  // other, so the two directions of a pair stay apart. The head is drawn
  // as its own triangle, sized to the edge's width, with its tip on the
  // response node's edge.
  function drawArc(attrs, x1, y1, x2, y2, r1, r2, width) {
    var dx = x2 - x1, dy = y2 - y1, length = Math.hypot(dx, dy);
    if (length <= r1 + r2 + 2) { return; }
    var cx = (x1 + x2) / 2 - dy * 0.2, cy = (y1 + y2) / 2 + dx * 0.2;
    // The curve leaves A and reaches B along the lines to its control point.
    var ax = cx - x1, ay = cy - y1, al = Math.hypot(ax, ay), bx = x2 - cx, by = y2 - cy, bl = Math.hypot(bx, by);
    var head = 4 + 1.6 * width, half = 2 + 1.1 * width;
    var tipX = x2 - bx / bl * (r2 + 1), tipY = y2 - by / bl * (r2 + 1);
    var baseX = tipX - bx / bl * head, baseY = tipY - by / bl * head;
    var startX = x1 + ax / al * (r1 + 1), startY = y1 + ay / al * (r1 + 1);
    attrs.d = "M" + startX.toFixed(1) + "," + startY.toFixed(1) + " Q" + cx.toFixed(1) + "," + cy.toFixed(1) +
      " " + baseX.toFixed(1) + "," + baseY.toFixed(1);
    svgEl("path", attrs, layers.edges);
    var nx = -by / bl * half, ny = bx / bl * half;
    svgEl("path", {
      "class": "arrowhead", fill: attrs.stroke, "fill-opacity": attrs["stroke-opacity"], "data-kind": "edge",
      "data-k": attrs["data-k"],
      d: "M" + tipX.toFixed(1) + "," + tipY.toFixed(1) + " L" + (baseX + nx).toFixed(1) + "," + (baseY + ny).toFixed(1) +
        " L" + (baseX - nx).toFixed(1) + "," + (baseY - ny).toFixed(1) + " z"
    }, layers.edges);
  }

  // A code's connection to itself: a loop on the node's side away from the
  // middle of the network.
  function drawLoop(attrs, x, y, r, width, centre) {
    var ux = x - centre.x, uy = y - centre.y, ul = Math.hypot(ux, uy);
    if (ul < 1e-6) { ux = 0; uy = -1; } else { ux /= ul; uy /= ul; }
    var lr = 0.8 * r + 5 + width / 2, reach = r + 0.6 * lr;
    attrs.cx = (x + ux * reach).toFixed(1); attrs.cy = (y + uy * reach).toFixed(1); attrs.r = lr.toFixed(1);
    attrs["class"] += " loop";
    svgEl("circle", attrs, layers.edges);
    loops.push({x: x + ux * reach, y: y + uy * reach, r: lr + width / 2});
  }

  function drawNodes(strength) {
    clear(layers.nodes);
    var most = Math.max.apply(null, strength.concat([0]));
    var drawn = [];
    codes.forEach(function (code, c) {
      if (!real(nodeCoord(state.x, c)) || !real(nodeCoord(state.y, c))) { return; }
      var x = place.x(nodeCoord(state.x, c)), y = place.y(nodeCoord(state.y, c));
      var r = nodeRadius(strength[c], most);
      // Zoomed in on the points, nodes at the edge are left out whole
      // rather than cut in half (their edges still lead off the plot).
      if (x - r < 0 || x + r > W || y - r < 0 || y + r > H) { return; }
      svgEl("circle", {"class": "node", cx: x.toFixed(1), cy: y.toFixed(1), r: r.toFixed(1), "data-kind": "node",
                       "data-c": String(c)}, layers.nodes);
      drawn.push({x: x, y: y, r: r, code: code});
    });
    placeLabels(drawn);
  }

  // Nodes that lie close together would hide each other's names: each
  // label, in code order, takes the first spot of a fixed sequence around
  // its node (above, the sides, below, the diagonals; then rings further
  // out, with a leader line back to the node) where it lies inside the
  // plot and covers no node, loop, group mean or label placed before it.
  // When none is free, the spot that stays inside the plot and is covered
  // least. The same picture always gets the same placement.
  var DIRECTIONS = [[0, -1], [1, 0], [-1, 0], [0, 1], [0.71, -0.71], [-0.71, -0.71], [0.71, 0.71], [-0.71, 0.71]];
  var RINGS = [4, 16, 32, 52, 80];

  function placeLabels(drawn) {
    var placed = meanBoxes(), round = drawn.concat(loops);
    function overlap(b, o) {
      var w = Math.min(b.x + b.width, o.x + o.width) - Math.max(b.x, o.x);
      var h = Math.min(b.y + b.height, o.y + o.height) - Math.max(b.y, o.y);
      return w > 0 && h > 0 ? w * h : 0;
    }
    function coversCircle(b, n) {
      var dx = Math.max(b.x - n.x, 0, n.x - (b.x + b.width));
      var dy = Math.max(b.y - n.y, 0, n.y - (b.y + b.height));
      return dx * dx + dy * dy < (n.r + 1) * (n.r + 1);
    }
    function outside(b) {
      return Math.max(2 - b.x, 0) + Math.max(b.x + b.width - (W - 2), 0) + Math.max(2 - b.y, 0) +
        Math.max(b.y + b.height - (H - 2), 0);
    }
    drawn.forEach(function (node) {
      var label = svgEl("text", {"class": "node-label", x: node.x.toFixed(1), y: node.y.toFixed(1)}, layers.nodes);
      label.textContent = node.code;
      var size = label.getBBox(), w = size.width + 2, h = size.height;
      var best = null, bestCost = Infinity;
      for (var i = 0; i < RINGS.length && bestCost > 0; i++) {
        for (var j = 0; j < DIRECTIONS.length && bestCost > 0; j++) {
          var ux = DIRECTIONS[j][0], uy = DIRECTIONS[j][1], gap = node.r + RINGS[i];
          var mx = node.x + ux * (gap + w / 2), my = node.y + uy * (gap + h / 2);
          var box = {x: mx - w / 2, y: my - h / 2, width: w, height: h};
          var cost = 1e6 * outside(box);
          round.forEach(function (n) { if (coversCircle(box, n)) { cost += 1000; } });
          placed.forEach(function (o) { cost += overlap(box, o); });
          if (cost < bestCost) { best = {box: box, ring: i}; bestCost = cost; }
        }
      }
      var b = best.box;
      // Text is placed by its baseline: centre the glyph box on the spot.
      label.setAttribute("x", (b.x + b.width / 2).toFixed(1));
      label.setAttribute("y", (b.y + b.height / 2 - (size.y + size.height / 2 - node.y)).toFixed(1));
      placed.push(b);
      if (best.ring > 0) { leader(node, b, label); }
    });
  }

  function leader(node, box, label) {
    var tx = Math.min(Math.max(node.x, box.x), box.x + box.width);
    var ty = Math.min(Math.max(node.y, box.y), box.y + box.height);
    var dx = tx - node.x, dy = ty - node.y, length = Math.hypot(dx, dy);
    if (length <= node.r) { return; }
    var line = svgEl("line", {"class": "leader", x1: (node.x + dx / length * node.r).toFixed(1),
                              y1: (node.y + dy / length * node.r).toFixed(1), x2: tx.toFixed(1), y2: ty.toFixed(1)});
    layers.nodes.insertBefore(line, layers.nodes.firstChild);
  }

  function meanBoxes() {
    return Array.from(layers.means.querySelectorAll("rect.mean"), function (m) {
      return {x: Number(m.getAttribute("x")) - 1, y: Number(m.getAttribute("y")) - 1, width: 12, height: 12};
    });
  }

  function drawMeans() {
    clear(layers.means);
    var g = group();
    if (!g) { return; }
    g.centres.forEach(function (centre, level) {
      if (state.hidden[level]) { return; }
      var mx = centre[state.x][0], hx = centre[state.x][1];
      var my = state.y < 0 ? 0 : centre[state.y][0], hy = state.y < 0 ? 0 : centre[state.y][1];
      if (!real(mx) || !real(my)) { return; }
      var colour = colourOf(level), x = place.x(mx), y = place.y(my);
      if (real(hx) && real(hy)) {  // a group of one unit has no interval
        svgEl("rect", {"class": "interval", stroke: colour, x: place.x(mx - hx).toFixed(1), y: place.y(my + hy).toFixed(1),
                       width: (2 * hx * place.s).toFixed(1), height: (2 * hy * place.s).toFixed(1)}, layers.means);
      }
      svgEl("rect", {"class": "mean", fill: colour, x: (x - 5).toFixed(1), y: (y - 5).toFixed(1), width: 10, height: 10,
                     "data-kind": "mean", "data-level": String(level)}, layers.means);
    });
  }

  function drawAll() {
    fitScale();
    drawAxes();
    positionPoints();
    drawMeans();  // first: node labels keep clear of the means
    drawEdges();
  }

  // ---- controls ----
  function option(select, value, text) {
    var o = htmlEl("option", text, select);
    o.value = String(value);
    return o;
  }

  function setUpDimensions() {
    var sx = byId("dim-x"), sy = byId("dim-y");
    dims.forEach(function (d, i) { option(sx, i, dimLabel(i, true)); if (nDims > 1) { option(sy, i, dimLabel(i, true)); } });
    if (nDims < 2) { option(sy, -1, "(none)"); }
    sx.value = String(state.x); sy.value = String(state.y);
    sx.addEventListener("change", function () { state.x = Number(sx.value); drawAll(); });
    sy.addEventListener("change", function () { state.y = Number(sy.value); drawAll(); });
    byId("zoom").addEventListener("change", function (ev) { state.zoom = ev.target.checked; drawAll(); });
  }

  function setUpGroups() {
    var select = byId("colour");
    option(select, -1, "(none)");
    data.groups.forEach(function (g, i) { option(select, i, units.columns[g.column].name); });
    select.value = String(state.group);
    select.addEventListener("change", function () {
      state.group = Number(select.value);
      var start = state.group === data.start.group;
      state.a = start ? data.start.a : -1;
      state.b = start ? data.start.b : -1;
      state.hidden = {};
      groupControls();
      colourPoints();
      drawMeans();
      drawEdges();
    });
    byId("edge-a").addEventListener("change", function (ev) { state.a = Number(ev.target.value); drawEdges(); });
    byId("edge-b").addEventListener("change", function (ev) { state.b = Number(ev.target.value); drawEdges(); });
    var threshold = byId("threshold");
    threshold.addEventListener("input", function () {
      state.threshold = Number(threshold.value) / 100;
      byId("threshold-value").textContent = threshold.value + " %";
      drawEdges();
    });
    groupControls();
  }

  function groupControls() {
    var box = byId("groups"), ea = byId("edge-a"), eb = byId("edge-b");
    clear(box); clear(ea); clear(eb);
    option(ea, -1, "all units");
    option(eb, -1, "nothing");
    var g = group();
    if (g) {
      var column = groupColumn();
      column.levels.forEach(function (level, i) {
        var label = htmlEl("label", null, box);
        var input = htmlEl("input", null, label);
        input.type = "checkbox";
        input.checked = !state.hidden[i];
        input.setAttribute("data-level", String(i));
        input.addEventListener("change", function () {
          state.hidden[i] = !input.checked;
          colourPoints();
          drawMeans();
        });
        htmlEl("span", null, label, "swatch").style.background = colourOf(i);
        htmlEl("span", level + " (n = " + g.n[i] + ")", label);
        option(ea, i, level);
        option(eb, i, level);
      });
    }
    ea.value = String(state.a); eb.value = String(state.b);
  }

  function setUpSelection() {
    byId("clear-selection").addEventListener("click", function () { selectUnit(-1); });
  }

  function selectUnit(i) {
    if (state.unit >= 0) { pointEls[state.unit].classList.remove("selected"); }
    state.unit = i;
    byId("selection").textContent = i < 0 ? "none: click a point" : unitKey(i);
    byId("clear-selection").disabled = i < 0;
    if (i >= 0) {
      pointEls[i].classList.add("selected");
      layers.points.appendChild(pointEls[i]);  // on top of its neighbours
    }
    if (state.edge >= 0) { showLines(state.edge); }
  }

  // ---- the lines behind a connection ----
  function unitsInLevel(level) {
    var column = groupColumn(), mask = new Uint8Array(nUnits);
    for (var i = 0; i < nUnits; i++) { mask[i] = column.codes[i] === level ? 1 : 0; }
    return mask;
  }

  function showLines(k) {
    state.edge = k;
    var note = byId("lines-note"), tables = byId("lines-tables");
    byId("lines-title").textContent = "Lines behind " + connectionLabel(k);
    clear(tables);
    var lines = data.lines;
    if (!lines) {
      // The page cannot tell how the model was made, so it says when lines
      // can be kept and when they cannot.
      note.textContent = "The lines behind the connections were not kept for this model, so they cannot be " +
        "listed here. They can only be kept when the whole table is read at once: wexa fit --html keeps them " +
        "for a CSV or Excel file, and in Python accumulate(..., keep_lines=N) does; data read in chunks " +
        "(Parquet files, --chunk-lines) or on a Dask cluster keep none.";
      return;
    }
    if (!linesByConnection) {
      linesByConnection = [];
      for (var c = 0; c < nConn; c++) { linesByConnection.push([]); }
      for (var j = 0; j < lines.unit.length; j++) { linesByConnection[lines.connection[j]].push(j); }
    }
    var sets = [], g = group();
    if (state.unit >= 0) {
      var only = new Uint8Array(nUnits); only[state.unit] = 1;
      sets.push({label: "unit " + unitKey(state.unit), mask: only});
    } else if (state.a < 0 || !g) {
      sets.push({label: "all units", mask: null});
    } else {
      sets.push({label: groupColumn().name + " = " + groupColumn().levels[state.a], mask: unitsInLevel(state.a)});
      if (state.b >= 0) {
        sets.push({label: groupColumn().name + " = " + groupColumn().levels[state.b], mask: unitsInLevel(state.b)});
      }
    }
    if (lines.keep === 0) {
      note.textContent = lines.omitted ?
        "The lines behind the connections were not kept: " + lines.omitted + " units and connections have " +
        "some, more than this page has room for at one line each. In Python, accumulate(..., keep_lines=N) " +
        "keeps them." :
        "The " + lines.left_out + " kept lines were left out of this page to keep it small; " +
        "they are in Accumulation.lines.";
      return;
    }
    var kept = "up to " + lines.keep + " per unit and connection are in this page" +
      (lines.left_out ? ", " + lines.left_out + " more were left out" : "");
    // In a binary accumulation every line adds 1: a column of 1.000 would
    // say nothing, and the lines kept are simply the first ones.
    var earlier = " Beside each line, the earlier line of its window that " +
      (data.ordered ? "holds the first code" : "holds the other code") + " (the line itself where it holds both).";
    note.textContent = (data.binary ?
      "Binary accumulation: every line listed adds 1 to this connection, so the lines kept are the first in " +
        "the data (" + kept + "; the first " + LINES_SHOWN + " are listed)." :
      "The lines whose windows added most to this connection (" + kept + "; the strongest " + LINES_SHOWN +
        " are listed).") + earlier;
    var weighted = !!lines.weight;
    sets.forEach(function (set) {
      var rows = linesByConnection[k].filter(function (j) { return !set.mask || set.mask[lines.unit[j]]; });
      rows.sort(function (p, q) {
        return (weighted ? lines.weight[q] - lines.weight[p] : 0) || lines.row[p] - lines.row[q];
      });
      htmlEl("h3", set.label + ": " + rows.length + " kept line" + (rows.length === 1 ? "" : "s"), tables);
      if (!rows.length) { return; }
      var table = htmlEl("table", null, tables), head = htmlEl("tr", null, htmlEl("thead", null, table));
      // Binary: every weight is 1, so the page carries none.
      var names = ["unit", "conversation", "line", "data row"].concat(weighted ? ["weight"] : []);
      if (lines.text) { names.push("text"); }
      names.push("earlier line", "earlier data row");
      if (lines.text) { names.push("earlier text"); }
      names.forEach(function (n) { htmlEl("th", n, head); });
      var body = htmlEl("tbody", null, table);
      rows.slice(0, LINES_SHOWN).forEach(function (j) {
        var tr = htmlEl("tr", null, body);
        htmlEl("td", unitKey(lines.unit[j]), tr);
        htmlEl("td", lines.conversations[lines.conversation[j]], tr);
        htmlEl("td", lines.line[j], tr, "num");
        htmlEl("td", lines.row[j], tr, "num");
        if (weighted) { htmlEl("td", fmt(lines.weight[j]), tr, "num"); }
        if (lines.text) { htmlEl("td", lines.text[j], tr, "text"); }
        htmlEl("td", lines.earlier_line[j], tr, "num");
        htmlEl("td", lines.earlier_row[j], tr, "num");
        if (lines.text) {
          htmlEl("td", lines.earlier_row[j] === lines.row[j] ? "(the same line)" : lines.earlier_text[j], tr, "text");
        }
      });
    });
    drawEdges();
  }

  // ---- hover ----
  var tip = byId("tooltip");

  function tipLines(target) {
    var kind = target.getAttribute("data-kind");
    if (kind === "point") {
      var i = Number(target.getAttribute("data-i")), out = [unitKey(i)], shown = 0;
      units.columns.forEach(function (col, c) {
        if (units.key.indexOf(c) >= 0 || shown >= MAX_TIP_COLUMNS) { return; }
        out.push(col.name + ": " + col.levels[col.codes[i]]);
        shown++;
      });
      out.push(dims[state.x].name + " = " + fmt(coord(state.x, i)) +
               (state.y < 0 ? "" : ", " + dims[state.y].name + " = " + fmt(coord(state.y, i))));
      return out;
    }
    if (kind === "node") { return [codes[Number(target.getAttribute("data-c"))]]; }
    if (kind === "edge") {
      var k = Number(target.getAttribute("data-k")), lines = [connectionLabel(k), "all units: " + fmt(data.overall[k])];
      var g = group();
      if (g) {
        groupColumn().levels.forEach(function (level, l) { lines.push(level + ": " + fmt(g.means[l][k])); });
        if (state.a >= 0 && state.b >= 0) {
          lines.push("difference: " + fmt(g.means[state.a][k] - g.means[state.b][k]));
        }
      }
      return lines;
    }
    if (kind === "mean") {
      var level = Number(target.getAttribute("data-level")), gr = group(), centre = gr.centres[level];
      var text = [groupColumn().name + " = " + groupColumn().levels[level] + " (n = " + gr.n[level] + ")"];
      [state.x, state.y].forEach(function (d) {
        if (d >= 0) { text.push(dims[d].name + ": mean " + fmt(centre[d][0]) + " \u00b1 " + fmt(centre[d][1])); }
      });
      return text;
    }
    return null;
  }

  function moveTip(ev) {
    var x = ev.clientX + 14, y = ev.clientY + 14;
    var width = tip.offsetWidth, height = tip.offsetHeight;
    if (x + width > window.innerWidth) { x = Math.max(0, ev.clientX - width - 8); }
    if (y + height > window.innerHeight) { y = Math.max(0, ev.clientY - height - 8); }
    tip.style.left = x + "px";
    tip.style.top = y + "px";
  }

  svg.addEventListener("mouseover", function (ev) {
    var lines = tipLines(ev.target);
    if (!lines) { return; }
    clear(tip);
    lines.forEach(function (t) { htmlEl("div", t, tip); });
    tip.hidden = false;
    moveTip(ev);
  });
  svg.addEventListener("mousemove", function (ev) { if (!tip.hidden) { moveTip(ev); } });
  svg.addEventListener("mouseout", function (ev) { if (ev.target.getAttribute("data-kind")) { tip.hidden = true; } });
  svg.addEventListener("click", function (ev) {
    var kind = ev.target.getAttribute("data-kind");
    if (kind === "edge") { showLines(Number(ev.target.getAttribute("data-k"))); }
    if (kind === "point") {
      var i = Number(ev.target.getAttribute("data-i"));
      selectUnit(state.unit === i ? -1 : i);
    }
  });

  // ---- start ----
  document.title = data.title;
  byId("title").textContent = data.title;
  byId("summary").textContent = data.summary;
  setUpDimensions();
  setUpGroups();
  setUpSelection();
  makePoints();
  colourPoints();
  drawAll();
  var ready = performance.now();
  window.wexaTiming = {ready: ready, script: ready - started};
  document.documentElement.setAttribute("data-ready", "true");
})();
