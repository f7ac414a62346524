/*
 * Names shared by the C test's shopper session and the driver that runs it against the stub
 * services: the driver finds the session's requests by them.
 */
#ifndef VELKORA_C_SESSION_H
#define VELKORA_C_SESSION_H

/* The cart of every call of the session, with the three items below. */
#define SESSION_CART_ID "cart-session"
/* The cart of the purchase: its own, so its connect is told apart. Same three items. */
#define SESSION_PURCHASE_CART_ID "cart-purchase"
#define SESSION_TRACKING_ID "order-session"
/* The cart of the calls whose optional arguments are all NULL. */
#define SESSION_BARE_CART_ID "cart-bare"
#define SESSION_ITEM_COUNT 3
/* The session configures the library twice, each time with this account and client id. The
 * first time its attribute has this value, the second time none (NULL values), which is the
 * configuration of the calls with CALL_CART_ID. */
#define SESSION_ACCOUNT_ID "acct-session"
#define SESSION_CLIENT_ID "client-session"
#define SESSION_CONFIGURE_CALLS 2
#define SESSION_ATTRIBUTE_KEY "segment"
#define SESSION_ATTRIBUTE_VALUE "returning"
/* The cart of the calls made outside the session's own phases. */
#define CALL_CART_ID "cart-1"

/* Purchases of carts made from NULL arguments: the copied cart has SESSION_COPY_SKU and then a
 * NULL item; the other two have a NULL cart id and NULL items, one with a discount. */
#define SESSION_COPY_CART_ID "cart-copy"
#define SESSION_COPY_SKU "sku-copy"
#define SESSION_COPY_QUANTITY 3
#define SESSION_COPY_TRACKING_ID "order-copy"
#define SESSION_EMPTY_CART_TRACKING_ID "order-empty-cart"
#define SESSION_DISCOUNTED_EMPTY_CART_TRACKING_ID "order-empty-discounted-cart"
#define SESSION_EMPTY_CART_DISCOUNT 1.25

/* The configuration whose client id, attributes and traffic sources are then set from NULL.
 * Its account id is a number, so its requests carry it as their customer id. */
#define NULL_SETTERS_ACCOUNT_ID "20002"
#define NULL_SETTERS_CUSTOMER_ID 20002

/* Page views with a page kind that has a case, made after the first configure call: at most
 * this many "ViewStarted" statistics records can go out. */
#define SESSION_CONFIGURED_PAGE_VIEWS 10

/* The status in the track service's replies. The library does not read it. */
#define SESSION_TRACK_REPLY_STATUS 1

/* What the incentive service answers: the tier reached, and no next tier. */
#define SESSION_TIER_INDEX 2
#define SESSION_TIER_ID "tier-2"
#define SESSION_TIER_THRESHOLD 50
#define SESSION_TIER_DISCOUNT 15
#define SESSION_INCENTIVE_ID 42
#define SESSION_EXPIRATION_DATE 1700000000000

#endif /* VELKORA_C_SESSION_H */
