window.__QUENLARK_ISOLATION_HOOK__ = (payload) => payload;
