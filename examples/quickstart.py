"""Korvel quickstart: an order workflow run in process.

    fetch_order -> [check_stock, charge_card (retried)] -> prepare_shipment
                -> short delay -> notify_customer

`charge_card` fails on its first attempt (a flaky payment gateway) and succeeds when the engine
retries it. The two branches of the fork both start from the fetched order; the join task receives
a dictionary of their results keyed by branch.

Run after building the module:  PYTHONPATH=build/python python3 examples/quickstart.py
"""

import time

from _korvel import PyFlowBuilder, PyRetryPolicy, PyTaskMetadata, PyWorkflowEngine, TaskError

started = time.monotonic()


def log(message):
    print(f"[{time.monotonic() - started:6.3f}s] {message}")


def fetch_order(order_id):
    log(f"fetch_order: loading order {order_id}")
    return {"order_id": order_id, "items": ["book", "lamp"], "amount": 42.5}


def check_stock(order):
    log(f"check_stock: {len(order['items'])} items in stock")
    return {"in_stock": True, "items": order["items"]}


class FlakyGateway:
    """Declines the first charge, accepts the next one."""

    def __init__(self):
        self.attempts = 0

    def __call__(self, order):
        self.attempts += 1
        if self.attempts == 1:
            log("charge_card: gateway timeout (attempt 1)")
            raise ConnectionError("payment gateway timed out")
        log(f"charge_card: charged {order['amount']:.2f} (attempt {self.attempts})")
        return {"charged": order["amount"], "attempts": self.attempts}


def prepare_shipment(branches):
    log(f"prepare_shipment: joined branches {list(branches)}")
    stock, payment = branches["check_stock"], branches["charge_card"]
    return {"ship": stock["in_stock"] and payment["charged"] > 0, "payment": payment}


def notify_customer(shipment):
    log(f"notify_customer: shipment ready = {shipment['ship']}")
    return {"notified": True, **shipment}


def build_workflow():
    builder = PyFlowBuilder("order-fulfilment")
    builder.then("fetch_order", PyTaskMetadata(display_name="Fetch order", timeout_secs=30))
    retry = PyRetryPolicy(max_retries=3, initial_delay_secs=0.05, backoff_multiplier=2.0)
    builder.add_fork(
        [
            [("check_stock", None)],
            [("charge_card", PyTaskMetadata(retries=retry, tags=["payments"]))],
        ],
        "prepare_shipment",
    )
    builder.delay("cool_down", 0.1)
    builder.then("notify_customer")
    return builder.build()


def main():
    workflow = build_workflow()
    print(f"workflow {workflow.workflow_id!r}, definition hash {workflow.definition_hash[:16]}...")
    gateway = FlakyGateway()
    registry = {
        "fetch_order": fetch_order,
        "check_stock": check_stock,
        "charge_card": gateway,
        "prepare_shipment": prepare_shipment,
        "notify_customer": notify_customer,
    }
    engine = PyWorkflowEngine()
    try:
        result = engine.run(workflow, "order-1001", registry)
    except TaskError as exc:
        print(f"workflow failed: {exc}")
        raise SystemExit(1)
    log(f"done: {result}")
    print(f"charge_card ran {gateway.attempts} times; the workflow completed.")


if __name__ == "__main__":
    main()
