# Types of the extension module; its docstrings say what each does.
from types import TracebackType
from typing import Dict, Iterable, List, Literal, Optional, Tuple, Type, Union

from hwsclient import PassThruReply

ReadableBuffer = Union[bytes, bytearray, memoryview]

__version__: str
QUERIES: Dict[str, Tuple[int, int, int]]

def code_name(code: int) -> str: ...

class Client:
    def __init__(
        self,
        host: str = "localhost",
        port: int = 8877,
        *,
        timeout: Optional[float] = 120.0,
        connect_timeout: Optional[float] = 5.0,
    ) -> None: ...
    def bpa_list(self) -> bytes: ...
    def vk_bpa_list(self, connection_manager: int) -> bytes: ...
    def fsp_list(self, connection_manager: int) -> bytes: ...
    def query(
        self, request: int, response: int, failure: int, data: ReadableBuffer = b""
    ) -> bytes: ...
    def query_named(self, name: str, data: ReadableBuffer = b"") -> bytes: ...
    def pass_through(
        self,
        port: int,
        data: ReadableBuffer,
        cage: int = 0,
        data_expected: bool = True,
        newer: bool = False,
        dca: bool = False,
    ) -> PassThruReply: ...
    def pipeline(
        self, requests: Iterable["Request"], depth: int, raise_on_error: bool = False
    ) -> List[Union[bytes, PassThruReply, BaseException]]: ...
    @property
    def timeout(self) -> Optional[float]: ...
    @timeout.setter
    def timeout(self, seconds: Optional[float]) -> None: ...
    @property
    def host(self) -> str: ...
    @property
    def port(self) -> int: ...
    @property
    def connect_timeout(self) -> Optional[float]: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Client": ...
    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> Literal[False]: ...

class Request:
    @staticmethod
    def bpa_list() -> "Request": ...
    @staticmethod
    def vk_bpa_list(connection_manager: int) -> "Request": ...
    @staticmethod
    def fsp_list(connection_manager: int) -> "Request": ...
    @staticmethod
    def query(
        request: int, response: int, failure: int, data: ReadableBuffer = b""
    ) -> "Request": ...
    @staticmethod
    def query_named(name: str, data: ReadableBuffer = b"") -> "Request": ...
    @staticmethod
    def pass_through(
        port: int,
        data: ReadableBuffer,
        cage: int = 0,
        data_expected: bool = True,
        newer: bool = False,
        dca: bool = False,
    ) -> "Request": ...
