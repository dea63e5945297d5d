"""Results built partly without the interpreter lock are never visible half
made: another thread that walks every object the collector knows meanwhile
(gc.get_objects(), as memory profilers do) finds only complete results."""
import gc
import threading

import _vornik_preprocessing_native_bindings as native

BATCH = 773  # a list length nothing else in the process has


def test_clean_batch_lists_are_complete_when_another_thread_can_see_them():
    cleaner = native.NativeTextCleaner(native.NativeCleaningMode.Inference)
    # Two batches of large non-ASCII texts with equal lengths, cleaned in turn:
    # their strings are filled on the pool with the lock released, and memory
    # freed by one batch's results is what the other's reuse, so a string seen
    # before it is filled holds the other batch's text.
    batches = [[(f"caf\u00e9 \u4e2d\u6587 &amp; {tag} %05d " % i) * 400 for i in range(BATCH)] for tag in "AB"]
    results = [cleaner.clean_batch(texts) for texts in batches]
    current = [None]
    seen_partial = []
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            want = current[0]
            if want is None:
                continue
            for obj in gc.get_objects():
                if type(obj) is list and len(obj) == BATCH and all(obj is not r for r in results + batches):
                    if current[0] is want and any(type(s) is not str or s not in want for s in obj):
                        seen_partial.append(True)
                        return

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        for k in range(60):
            current[0] = set(results[k % 2])
            assert cleaner.clean_batch(batches[k % 2]) == results[k % 2]
    finally:
        stop.set()
        watcher.join()
    assert not seen_partial, "another thread saw a result list before its strings were complete"
