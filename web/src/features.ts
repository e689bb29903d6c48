// Switches for parts of the client that wait on the server.

/**
 * S3 and WebDAV storage: their settings stay hidden behind a note until the
 * server stores files there. Turn on to show them on the settings page.
 */
export const STORAGE_BACKENDS_AVAILABLE = false
