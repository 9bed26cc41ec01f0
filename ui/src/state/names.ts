// Names the state gives and reads: a request's id, and the model name of a service's model entry.

/** A version-4 UUID; `crypto.randomUUID` exists only in secure contexts. */
export function newRequestId(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/** The model name of a model entry of a service's list. */
export function modelName(entry: string): string {
  return entry.split(/[|=]/)[0]!;
}
