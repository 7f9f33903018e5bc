wrk.method = "POST"
wrk.body = '{"property_name": "Bench Court", "asking_price": 1250000, "units": 24}'
wrk.headers["Content-Type"] = "application/json"
