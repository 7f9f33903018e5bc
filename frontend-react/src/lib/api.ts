// Thin JSON client for the server's /api. Every failure becomes an ApiError
// carrying the server's own message, so the UI can show it where the analyst
// acted.

export class ApiError extends Error {
  status: number;
  problems: string[];
  constructor(status: number, message: string, problems: string[] = []) {
    super(message);
    this.status = status;
    this.problems = problems;
  }
}

function describeProblem(p: unknown): string {
  if (p && typeof p === "object") {
    const o = p as Record<string, unknown>;
    const loc = Array.isArray(o.loc) ? o.loc.filter((x) => x !== "body").join(".") : "";
    const msg = typeof o.msg === "string" ? o.msg : JSON.stringify(p);
    return loc ? `${loc}: ${msg}` : msg;
  }
  return String(p);
}

// Turns a failed answer's body into a message and, for a validation failure,
// one line per problem.
export function errorFromBody(status: number, text: string): ApiError {
  let body: unknown = null;
  try {
    body = JSON.parse(text);
  } catch {
    /* plain text body (500) */
  }
  if (body && typeof body === "object") {
    const o = body as Record<string, unknown>;
    if (typeof o.detail === "string") return new ApiError(status, o.detail);
    if (Array.isArray(o.detail)) {
      const problems = o.detail.map(describeProblem);
      return new ApiError(status, "The request was refused:", problems);
    }
    if (typeof o.error === "string") return new ApiError(status, o.error);
  }
  const trimmed = text.trim();
  return new ApiError(status, trimmed ? `${trimmed} (HTTP ${status})` : `Request failed (HTTP ${status})`);
}

// A 401 means the server wants its access token (it listens beyond this
// machine, or one was set): the whole application then shows how to open it
// with the token, whichever page met the refusal first.
const unauthenticatedListeners = new Set<() => void>();

export function onUnauthenticated(listener: () => void): () => void {
  unauthenticatedListeners.add(listener);
  return () => {
    unauthenticatedListeners.delete(listener);
  };
}

export async function ensureOk(res: Response): Promise<Response> {
  if (res.ok) return res;
  if (res.status === 401) unauthenticatedListeners.forEach((l) => l());
  throw errorFromBody(res.status, await res.text());
}

async function call<T>(method: string, path: string, body?: unknown): Promise<T> {
  let res: Response;
  try {
    res = await fetch(path, {
      method,
      headers: body === undefined ? undefined : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (e) {
    throw new ApiError(0, `Cannot reach the server: ${(e as Error).message}`);
  }
  await ensureOk(res);
  return (await res.json()) as T;
}

export const getJson = <T>(path: string) => call<T>("GET", path);
export const postJson = <T>(path: string, body?: unknown) => call<T>("POST", path, body);
export const patchJson = <T>(path: string, body: unknown) => call<T>("PATCH", path, body);
export const putJson = <T>(path: string, body: unknown) => call<T>("PUT", path, body);

export async function postForm<T>(path: string, form: FormData): Promise<T> {
  let res: Response;
  try {
    res = await fetch(path, { method: "POST", body: form });
  } catch (e) {
    throw new ApiError(0, `Cannot reach the server: ${(e as Error).message}`);
  }
  await ensureOk(res);
  return (await res.json()) as T;
}

// Fetches a file answer (GET or POST) and hands it to the browser as a
// download under the name the server gave it.
export async function downloadFile(path: string, method: "GET" | "POST", fallbackName: string): Promise<string> {
  let res: Response;
  try {
    res = await fetch(path, { method });
  } catch (e) {
    throw new ApiError(0, `Cannot reach the server: ${(e as Error).message}`);
  }
  await ensureOk(res);
  const name = filenameFromDisposition(res.headers.get("content-disposition")) || fallbackName;
  const blob = await res.blob();
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
  return name;
}

export function filenameFromDisposition(h: string | null): string | null {
  if (!h) return null;
  const star = /filename\*\s*=\s*(?:UTF-8'')?([^;]+)/i.exec(h);
  if (star) {
    try {
      return decodeURIComponent(star[1].trim().replace(/^"|"$/g, ""));
    } catch {
      /* fall through to the plain form */
    }
  }
  const plain = /filename\s*=\s*("([^"]*)"|[^;]+)/i.exec(h);
  if (plain) return (plain[2] ?? plain[1]).trim();
  return null;
}

export const enc = encodeURIComponent;
