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
/* The session configures the library twice, each time with this account. */
#define SESSION_ACCOUNT_ID "acct-session"
#define SESSION_CONFIGURE_CALLS 2

/* What the incentive service answers: the tier reached, and no next tier. */
#define SESSION_TIER_INDEX 2
#define SESSION_TIER_ID "tier-2"
#define SESSION_TIER_THRESHOLD 50
#define SESSION_TIER_DISCOUNT 15
#define SESSION_INCENTIVE_ID 42
#define SESSION_EXPIRATION_DATE 1700000000000

#endif /* VELKORA_C_SESSION_H */
