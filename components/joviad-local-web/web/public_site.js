// The public site's address, for the page scripts that link to it: the local
// server has no store or developer pages of its own, so locally those links
// lead there. The build writes the program's own address here (kPublicOrigin,
// include/joviad/local_web/docs_pages/public_origin.hpp).
export const PUBLIC_SITE = "@PUBLIC_SITE@";
