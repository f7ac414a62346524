"""A shopper session through the C interface of the shared library, from Python (ctypes only).

    python3 velkora_session.py PATH_OF_LIBVELKORA_SO HOST CA_FILE

HOST is where the HTTPS stub services listen (run_python_session.cpp starts them and then
checks what they received); CA_FILE is the authority to trust for them. Exits non-zero when a
check failed.
"""

import ctypes
import os
import shutil
import sys
import tempfile
import threading

CART_ID = "cart-python"
SKU = "sku-python"
CLIENT_ID = "client-python"
ACCOUNT_ID = "acct-python"
# What the incentive service answers (set up by the driver): the next tier only.
TIER_ID = "tier-py"
TIER_INDEX = 3
TIER_DISCOUNT = 20
INCENTIVE_ID = 77
EXPIRATION_DATE = 1800000000000
PAGE_TYPE_PRODUCT_PAGE = 2
PAGE_TYPE_CART_PAGE = 4
REPORT_TIMEOUT_SECONDS = 60

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("check failed: " + what, file=sys.stderr)


def text(value):
    return None if value is None else value.decode("utf-8")


def declare(lib):
    """Argument and result types of the functions the session calls."""
    p, c, b, d, i32, i64, size = (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_bool, ctypes.c_double,
                                  ctypes.c_int32, ctypes.c_int64, ctypes.c_size_t)
    texts = ctypes.POINTER(ctypes.c_char_p)
    signatures = {
        "velkora_settings_set_storage_directory": (None, [c]),
        "velkora_settings_set_ca_file": (None, [c]),
        "velkora_settings_set_default_server": (None, [c]),
        "velkora_settings_set_preproduction_server": (None, [c]),
        "velkora_settings_set_default_tracking_server": (None, [c]),
        "velkora_settings_set_tolvermark": (None, [c]),
        "velkora_settings_set_reachability_probe_url": (None, [c]),
        "velkora_settings_set_request_time_limit": (b, [d]),
        "velkora_configurations_create": (p, [c, c, c, c, b, texts, texts, size, texts, size]),
        "velkora_configurations_free": (None, [p]),
        "velkora_configure_with_delegate": (None, [p, p]),
        "velkora_set_delegate": (None, [p]),
        "velkora_product_create": (p, [c, c, d, d, c, texts, size, texts, texts, size, i32]),
        "velkora_product_free": (None, [p]),
        "velkora_cart_create": (p, [c, ctypes.POINTER(p), size, d, d, i32]),
        "velkora_cart_free": (None, [p]),
        "velkora_track_page_view": (None, [i64, p, c, c, c, b]),
        "velkora_track_item_added_to_cart": (None, [i64, p, p]),
        "velkora_get_incentive": (None, [p, i64]),
        "velkora_error_domain": (c, [p]),
        "velkora_error_code": (i64, [p]),
        "velkora_error_localized_description": (c, [p]),
        "velkora_track_response_status": (i64, [p]),
        "velkora_incentive_response_retain": (p, [p]),
        "velkora_incentive_response_release": (None, [p]),
        "velkora_incentive_response_current_tier": (p, [p]),
        "velkora_incentive_response_next_tier": (p, [p]),
        "velkora_incentive_response_incentive_id": (i32, [p]),
        "velkora_incentive_response_expiration_date": (i64, [p]),
        "velkora_tier_id": (c, [p]),
        "velkora_tier_index": (i64, [p]),
        "velkora_tier_discount_value": (i32, [p]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments


CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)


class Delegate(ctypes.Structure):
    _fields_ = [("context", ctypes.c_void_p), ("track_result", CALLBACK), ("get_incentive_result", CALLBACK)]


class Reports:
    """What the two callbacks received, read on the library's threads while they run."""

    def __init__(self, lib):
        self.lib = lib
        self.condition = threading.Condition()
        self.tracks = []      # (status or None, error text or None, thread id)
        self.incentives = []  # (retained reply or None, error text or None, thread id)

    def error_text(self, error):
        if not error:
            return None
        lib = self.lib
        return "%s %d: %s" % (text(lib.velkora_error_domain(error)), lib.velkora_error_code(error),
                              text(lib.velkora_error_localized_description(error)))

    def track_result(self, context, response, error):
        status = self.lib.velkora_track_response_status(response) if response else None
        with self.condition:
            self.tracks.append((status, self.error_text(error), threading.get_ident()))
            self.condition.notify_all()

    def get_incentive_result(self, context, response, error):
        # The reply belongs to the library during the callback: keep it with a reference.
        kept = self.lib.velkora_incentive_response_retain(response) if response else None
        with self.condition:
            self.incentives.append((kept, self.error_text(error), threading.get_ident()))
            self.condition.notify_all()

    def wait(self, tracks, incentives):
        with self.condition:
            return self.condition.wait_for(
                lambda: len(self.tracks) >= tracks and len(self.incentives) >= incentives,
                timeout=REPORT_TIMEOUT_SECONDS)


def texts_of(values):
    array = (ctypes.c_char_p * len(values))(*[v.encode() for v in values])
    return ctypes.cast(array, ctypes.POINTER(ctypes.c_char_p)), array


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    library_path, host, ca_file = sys.argv[1:]
    lib = ctypes.CDLL(library_path)
    declare(lib)

    storage = tempfile.mkdtemp(prefix="velkora-python-")
    try:
        lib.velkora_settings_set_storage_directory(storage.encode())
        lib.velkora_settings_set_ca_file(ca_file.encode())
        for setter in ("default_server", "preproduction_server", "default_tracking_server", "tolvermark"):
            getattr(lib, "velkora_settings_set_" + setter)(host.encode())
        lib.velkora_settings_set_reachability_probe_url(("https://%s/" % host).encode())
        check(not lib.velkora_settings_set_request_time_limit(0.0), "a time limit of 0 s is refused")
        check(lib.velkora_settings_set_request_time_limit(30.0), "a time limit of 30 s is taken")

        reports = Reports(lib)
        callbacks = (CALLBACK(reports.track_result), CALLBACK(reports.get_incentive_result))
        delegate = Delegate(None, *callbacks)

        sources, sources_array = texts_of(["web"])
        # No visitor id: the library makes one and keeps it in the storage folder set above.
        configuration = lib.velkora_configurations_create(ACCOUNT_ID.encode(), CLIENT_ID.encode(), None, None,
                                                          False, None, None, 0, sources, 1)
        check(bool(configuration), "a configuration")
        check(len(os.listdir(storage)) > 0, "the visitor id is kept in the storage folder")
        lib.velkora_configure_with_delegate(configuration, ctypes.byref(delegate))
        lib.velkora_configurations_free(configuration)

        categories, categories_array = texts_of(["shoes"])
        product = lib.velkora_product_create(SKU.encode(), b"p-python", 19.99, 24.5, b"Acme", categories, 1,
                                             None, None, 0, 1)
        items = (ctypes.c_void_p * 1)(product)
        cart = lib.velkora_cart_create(CART_ID.encode(), items, 1, 19.99, 19.99, 1)

        # Each call waits for its report, so the services see them in this order.
        lib.velkora_track_page_view(PAGE_TYPE_PRODUCT_PAGE, cart, b"https://example.com/", None, None, False)
        check(reports.wait(1, 0), "the page view's report")
        lib.velkora_track_item_added_to_cart(PAGE_TYPE_PRODUCT_PAGE, cart, product)
        check(reports.wait(2, 0), "the added item's report")
        lib.velkora_get_incentive(cart, PAGE_TYPE_CART_PAGE)
        check(reports.wait(2, 1), "the incentive's report")
        lib.velkora_cart_free(cart)
        lib.velkora_product_free(product)

        # Clearing the delegate returns once no callback runs any more: then nothing calls
        # into this interpreter while it shuts down.
        lib.velkora_set_delegate(None)

        with reports.condition:
            tracks = list(reports.tracks)
            incentives = list(reports.incentives)
        main_thread = threading.get_ident()
        check(len(tracks) == 2, "two track reports: %r" % (tracks,))
        for status, error, thread in tracks:
            check(error is None and status == 0, "a track reply with status 0: %r %r" % (status, error))
            check(thread != main_thread, "a track report on a library thread")
        check(len(incentives) == 1, "one incentive report: %r" % (incentives,))
        for reply, error, thread in incentives:
            check(error is None and reply is not None, "an incentive reply: %r" % (error,))
            check(thread != main_thread, "the incentive report on a library thread")
            if reply is None:
                continue
            # Read after the callback returned: the retained reply is still whole.
            check(not lib.velkora_incentive_response_current_tier(reply), "no tier reached")
            tier = lib.velkora_incentive_response_next_tier(reply)
            check(bool(tier), "the reply's next tier")
            if tier:
                check(text(lib.velkora_tier_id(tier)) == TIER_ID, "tier id %r" % text(lib.velkora_tier_id(tier)))
                check(lib.velkora_tier_index(tier) == TIER_INDEX, "tier index")
                check(lib.velkora_tier_discount_value(tier) == TIER_DISCOUNT, "tier discount")
            check(lib.velkora_incentive_response_incentive_id(reply) == INCENTIVE_ID, "incentive id")
            check(lib.velkora_incentive_response_expiration_date(reply) == EXPIRATION_DATE, "expiration date")
            lib.velkora_incentive_response_release(reply)
        del sources_array, categories_array  # kept alive until here on purpose
    finally:
        shutil.rmtree(storage, ignore_errors=True)

    print("python session: %d checks failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
