// Where a request comes from. The page is served to a browser that also visits other sites, and such a
// site can make the browser send a request here with the user's credentials
// (a link, a form, an image). The browser tells us where a request comes
// from; whatever it marks as another origin's is refused. A request that no
// browser marked (a script, the app's own tools) carries neither header.
#ifndef VELLORA_CGI_ORIGIN_H
#define VELLORA_CGI_ORIGIN_H

// A browser that sends Sec-Fetch-Site knows where the request comes from
// better than any header we could compare (a front may rewrite Host): it
// alone decides. "same-origin": our own page; "none": the user typed or
// bookmarked the address. "same-site" is refused: another service of the
// appliance, on another port or name, is another origin. Without it, the
// Origin header is compared with Host; a request with neither (a script,
// the app's own tools) was marked by no browser.
bool Is_From_Own_Page();

#endif
