// Keeps the module's library non-empty while it holds headers only.
