// Splitting a growing answer into settled blocks and a live tail, so that each frame renders
// only the tail: a block is settled at a blank line outside code fences and never changes.
export const PLAIN_TAIL = 8192;

/**
 * Given the text after the settled part, the length of the longest prefix that ends at a
 * blank line outside any code fence (0 when there is none). The settled part itself always
 * ends outside a fence.
 */
export function settleable(rest: string): number {
  let inFence = false;
  let best = 0;
  let pos = 0;
  while (pos < rest.length) {
    const nl = rest.indexOf("\n", pos);
    if (nl < 0) break;
    const line = rest.slice(pos, nl);
    if (/^\s{0,3}(```|~~~)/.test(line)) inFence = !inFence;
    else if (!inFence && line.trim() === "" && pos > 0) best = nl + 1;
    pos = nl + 1;
  }
  return best;
}
