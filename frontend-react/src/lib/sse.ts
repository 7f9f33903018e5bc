// Reads a POST event stream (EventSource cannot POST): decodes `data:` events
// as they arrive. A transfer that breaks off (fetch reports a read error) is a
// failure, never a finished answer; so is a stream that ends without the
// event its caller declares final.
import { ensureOk, ApiError } from "./api";

export class StreamBroken extends Error {}

export class EventDecoder {
  private buf = "";
  private dec = new TextDecoder();

  push(chunk: Uint8Array): unknown[] {
    this.buf += this.dec.decode(chunk, { stream: true });
    return this.drain();
  }

  end(): unknown[] {
    this.buf += this.dec.decode();
    this.buf += "\n\n";
    return this.drain();
  }

  private drain(): unknown[] {
    const out: unknown[] = [];
    this.buf = this.buf.replace(/\r\n?/g, "\n");
    let i: number;
    while ((i = this.buf.indexOf("\n\n")) >= 0) {
      const block = this.buf.slice(0, i);
      this.buf = this.buf.slice(i + 2);
      const data = block
        .split("\n")
        .filter((l) => l.startsWith("data:"))
        .map((l) => l.slice(5).replace(/^ /, ""))
        .join("\n");
      if (data) out.push(JSON.parse(data));
    }
    return out;
  }
}

export interface StreamOptions {
  body?: unknown;
  signal?: AbortSignal;
  onEvent: (ev: Record<string, unknown>) => void;
  isFinal: (ev: Record<string, unknown>) => boolean;
}

export async function readStream(res: Response, opts: Omit<StreamOptions, "body" | "signal">): Promise<void> {
  await ensureOk(res);
  if (!res.body) throw new StreamBroken("The server sent no stream.");
  const reader = res.body.getReader();
  const dec = new EventDecoder();
  let finished = false;
  const handle = (evs: unknown[]) => {
    for (const ev of evs) {
      const e = ev as Record<string, unknown>;
      opts.onEvent(e);
      if (opts.isFinal(e)) finished = true;
    }
  };
  for (;;) {
    let r: ReadableStreamReadResult<Uint8Array>;
    try {
      r = await reader.read();
    } catch (e) {
      throw new StreamBroken(`The connection broke before the answer was complete (${(e as Error).message || "read error"}).`);
    }
    if (r.done) break;
    handle(dec.push(r.value));
  }
  handle(dec.end());
  if (!finished) throw new StreamBroken("The answer ended before it was complete.");
}

export async function postStream(path: string, opts: StreamOptions): Promise<void> {
  let res: Response;
  try {
    res = await fetch(path, {
      method: "POST",
      headers: opts.body === undefined ? undefined : { "content-type": "application/json" },
      body: opts.body === undefined ? undefined : JSON.stringify(opts.body),
      signal: opts.signal,
    });
  } catch (e) {
    throw new ApiError(0, `Cannot reach the server: ${(e as Error).message}`);
  }
  await readStream(res, opts);
}

// The four model streams relay text deltas and close with a "done" chunk.
export async function streamText(
  path: string,
  body: unknown,
  onText: (full: string) => void,
  signal?: AbortSignal,
): Promise<string> {
  let text = "";
  await postStream(path, {
    body,
    signal,
    onEvent: (e) => {
      if (e.type === "delta" && typeof e.text === "string") {
        text += e.text;
        onText(text);
      }
    },
    isFinal: (e) => e.type === "done",
  });
  return text;
}
