// Splitting a growing answer into settled blocks and a live tail, so that each frame renders
// only the tail: a block is settled at a blank line outside code fences and never changes.
export const PLAIN_TAIL = 8192;

const FENCE = /^\s{0,3}(```|~~~)/;

/**
 * Finds where a growing text can be settled, reading each line once however long the text
 * grows: a frame of a long answer costs what its new lines cost, not what the whole answer
 * does. A settle point is the end of a blank line outside any code fence that does not start
 * the unsettled part; the settled part always ends outside a fence.
 */
export class Settler {
  private settled = 0;
  // Where the first line not read yet starts, and whether a fence is open there.
  private next = 0;
  private inFence = false;

  /**
   * Reads the lines of `text` completed since the last call and answers the furthest settle
   * point beyond the settled part (the settled part then ends there), or 0 when there is none.
   * `text` only ever grows between calls.
   */
  advance(text: string): number {
    let best = 0;
    let pos = this.next;
    while (pos < text.length) {
      const nl = text.indexOf("\n", pos);
      if (nl < 0) break;
      if (FENCE.test(text.slice(pos, Math.min(nl, pos + 8)))) this.inFence = !this.inFence;
      else if (!this.inFence && pos > this.settled && isBlank(text, pos, nl)) best = nl + 1;
      pos = nl + 1;
    }
    this.next = pos;
    if (best > 0) this.settled = best;
    return best;
  }
}

// Whether text[from, to) holds only white space, without copying it out.
function isBlank(text: string, from: number, to: number): boolean {
  for (let i = from; i < to; i++) {
    const c = text.charCodeAt(i);
    if (c === 32 || (c >= 9 && c <= 13)) continue;
    if (c < 128 || !/\s/.test(text[i]!)) return false;
  }
  return true;
}

/**
 * Given the text after the settled part, the length of the longest prefix that ends at a
 * blank line outside any code fence (0 when there is none). The settled part itself always
 * ends outside a fence.
 */
export function settleable(rest: string): number {
  return new Settler().advance(rest);
}
