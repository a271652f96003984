// The public site's address, for the page scripts that link to it: the local
// server has no store or developer pages of its own, so locally those links
// lead there.
export const PUBLIC_SITE = "https://tavelo.app";
