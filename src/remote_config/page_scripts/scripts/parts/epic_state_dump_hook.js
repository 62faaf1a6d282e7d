console.log = (...args) => {
  const line = args.map((a) => (typeof a === 'string' ? a : JSON.stringify(a))).join(' ');
  for (const part of line.split('\n')) {
    const t = part.trim();
    if (t === START) { inside = true; continue; }
    if (t === END) { inside = false; continue; }
    if (inside && t) last = part;
  }
};
