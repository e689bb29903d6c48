/** The site's own origin, the base of pickup links and download addresses. */
export function siteOrigin(): string {
  return window.location.origin
}
