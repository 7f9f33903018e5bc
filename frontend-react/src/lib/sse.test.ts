import { describe, expect, it } from "vitest";
import { EventDecoder, readStream, StreamBroken } from "./sse";
import { ApiError } from "./api";

const enc = new TextEncoder();

// A response whose body yields the given byte pieces, then either ends
// properly or fails the way fetch reports a broken chunked transfer.
function response(pieces: (string | Uint8Array)[], opts: { breakAfter?: boolean; status?: number } = {}): Response {
  let i = 0;
  const body = new ReadableStream<Uint8Array>({
    pull(ctrl) {
      if (i < pieces.length) {
        const p = pieces[i++];
        ctrl.enqueue(typeof p === "string" ? enc.encode(p) : p);
      } else if (opts.breakAfter) {
        ctrl.error(new TypeError("network error"));
      } else {
        ctrl.close();
      }
    },
  });
  return new Response(body, { status: opts.status ?? 200, headers: { "content-type": "text/event-stream" } });
}

const collect = async (res: Response) => {
  const events: Record<string, unknown>[] = [];
  let error: unknown = null;
  try {
    await readStream(res, { onEvent: (e) => events.push(e), isFinal: (e) => e.type === "done" });
  } catch (e) {
    error = e;
  }
  return { events, error };
};

describe("EventDecoder", () => {
  it("decodes events split at any byte, multi-byte characters included", () => {
    const text = 'data: {"type": "delta", "text": "caf\u00e9 \u20ac"}\n\ndata: {"type": "done"}\n\n';
    const bytes = enc.encode(text);
    for (const size of [1, 2, 3, 7, bytes.length]) {
      const d = new EventDecoder();
      const out: unknown[] = [];
      for (let i = 0; i < bytes.length; i += size) out.push(...d.push(bytes.slice(i, i + size)));
      out.push(...d.end());
      expect(out, `pieces of ${size} bytes`).toEqual([{ type: "delta", text: "café €" }, { type: "done" }]);
    }
  });

  it("accepts CRLF line ends and ignores lines other than data", () => {
    const d = new EventDecoder();
    expect(d.push(enc.encode(': keep-alive\r\ndata: {"a": 1}\r\n\r\nevent: x\r\ndata: {"b": 2}\r\n\r\n'))).toEqual([{ a: 1 }, { b: 2 }]);
  });
});

describe("readStream", () => {
  it("delivers every event of a complete stream in order", async () => {
    const r = await collect(response(['data: {"type": "delta", "text": "A"}\n\ndata: {"type": "del', 'ta", "text": "B"}\n\n', 'data: {"type": "done", "input_tokens": 1, "output_tokens": 2}\n\n']));
    expect(r.error).toBeNull();
    expect(r.events.map((e) => e.text ?? e.type)).toEqual(["A", "B", "done"]);
  });

  it.each([
    ["a transfer that breaks off after some events", ['data: {"type": "delta", "text": "A"}\n\n'], true],
    ["a transfer that breaks off after the final event", ['data: {"type": "delta", "text": "A"}\n\ndata: {"type": "done"}\n\n'], true],
    ["a stream that ends without its final event", ['data: {"type": "delta", "text": "A"}\n\n'], false],
    ["an empty stream", [], false],
  ])("reports %s as a failure", async (_name, pieces, breakAfter) => {
    const r = await collect(response(pieces as string[], { breakAfter: breakAfter as boolean }));
    expect(r.error).toBeInstanceOf(StreamBroken);
    if ((pieces as string[]).length) expect(r.events[0]).toEqual({ type: "delta", text: "A" });
  });

  it("turns a refused request into the server's message", async () => {
    const res = new Response(JSON.stringify({ detail: "No analysis found" }), { status: 404 });
    const r = await collect(res);
    expect(r.error).toBeInstanceOf(ApiError);
    expect((r.error as ApiError).message).toBe("No analysis found");
    expect((r.error as ApiError).status).toBe(404);
  });
});
