// The page's elements by id, and the address of a request to the server.

export function element<T extends HTMLElement>(id: string): T {
  return document.getElementById(id) as T;
}

// `url` (a path of the server's) with the access token the page was opened
// with (?token=), when it was: the server asks each request for it.
export function withToken(url: string): string {
  const token = new URLSearchParams(location.search).get('token');
  if (!token) return url;
  return `${url}${url.includes('?') ? '&' : '?'}token=${encodeURIComponent(token)}`;
}
